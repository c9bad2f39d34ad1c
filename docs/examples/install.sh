# In the source folder: build kalvo, install it into $prefix, then compile the
# C example against the installed library and run it. The rpath lets the
# program find libkalvo.so.1 without LD_LIBRARY_PATH.
prefix=$HOME/kalvo
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DKALVO_BUILD_TESTS=OFF -DKALVO_BUILD_BENCH=OFF
cmake --build build -j 8
cmake --install build --prefix "$prefix"
export PKG_CONFIG_PATH="$prefix/lib/pkgconfig"
cc docs/examples/example.c $(pkg-config --cflags --libs kalvo) -Wl,-rpath,"$prefix/lib" -o example
./example in.y4m out.y4m
