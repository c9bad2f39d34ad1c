# In the source folder: remove what the last cmake --install of
# build-install/ put in place (the files build-install/install_manifest.txt
# lists), whatever the prefix was.
cmake --build build-install --target uninstall
