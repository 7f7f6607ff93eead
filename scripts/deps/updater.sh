# The update service's archive reader.
debian_packages=(libarchive-dev)
