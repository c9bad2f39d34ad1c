# In the source folder: build kalvo (in build-install/), install it into
# $prefix, which must lie outside the source folder, then compile the C
# example against the installed library and run it on a generated banded
# clip, all three files in build-install/try/. The rpath lets the program
# find libkalvo.so.1 without LD_LIBRARY_PATH.
prefix=$HOME/.local
case "$(realpath -m "$prefix")/" in
  "$(pwd -P)"/*) echo "install.sh: the prefix $prefix lies inside the source folder $(pwd -P); choose one outside it" >&2
                 exit 1 ;;
esac
cmake -S . -B build-install -DCMAKE_BUILD_TYPE=Release -DKALVO_BUILD_TESTS=OFF -DKALVO_BUILD_BENCH=OFF
cmake --build build-install -j 8
cmake --install build-install --prefix "$prefix"
export PKG_CONFIG_PATH="$prefix/lib/pkgconfig"
mkdir -p build-install/try
cc docs/examples/example.c $(pkg-config --cflags --libs kalvo) -Wl,-rpath,"$prefix/lib" -o build-install/try/example
"$prefix/bin/kalvo-make-sample" build-install/try/in.y4m
build-install/try/example build-install/try/in.y4m build-install/try/out.y4m
