# The tests of the build's scripts (tests/scripts/, in the compile suite) and make deps' own stop:
# git for a fresh clone, mount for the file systems the tests mount in namespaces of their own,
# procps (ps, pgrep, pkill) for what is left running, and util-linux (unshare, setpriv, flock,
# lslocks) for namespaces, other accounts and locks; btrfs-progs for the apt tests' btrfs subvolume;
# rsync for root's copy of another account's clone (scripts/root-copy.sh).
# A minimal Debian root has no git, mount or procps.
debian_packages=(git mount procps util-linux btrfs-progs rsync)
