# The Debian package: dpkg-shlibdeps (dpkg-dev) for its Depends, objdump (binutils) for its test;
# mmdebstrap for the clean Debian 12 root it is installed into, and sqlite3 to give the installed
# agent's database a server there.
debian_packages=(dpkg-dev binutils mmdebstrap sqlite3)
