# The Debian package: dpkg-shlibdeps (dpkg-dev) and the file program, which CPack needs for the
# package's Depends, objdump (binutils) for its test; mmdebstrap for the clean Debian roots it is
# installed into, mount for what the roots need mounted, and sqlite3 to give the installed agent's
# database a server there.
debian_packages=(dpkg-dev file binutils mmdebstrap mount sqlite3)
