# In the source folder: build kalvo (in build-install/), install it into
# $prefix, then compile the C example against the installed library and run
# it on a generated banded clip. The rpath lets the program find
# libkalvo.so.1 without LD_LIBRARY_PATH.
prefix=$HOME/kalvo
cmake -S . -B build-install -DCMAKE_BUILD_TYPE=Release -DKALVO_BUILD_TESTS=OFF -DKALVO_BUILD_BENCH=OFF
cmake --build build-install -j 8
cmake --install build-install --prefix "$prefix"
export PKG_CONFIG_PATH="$prefix/lib/pkgconfig"
cc docs/examples/example.c $(pkg-config --cflags --libs kalvo) -Wl,-rpath,"$prefix/lib" -o example
"$prefix/bin/kalvo-make-sample" in.y4m
./example in.y4m out.y4m
