# give_back_walk.pl UID:GID, in the clone's folder: gives each file and folder of root's below the
# working folder to UID:GID (scripts/give-back-to-owner.sh, at the end of a root run in another
# account's clone). Perl of perl-base alone, as it runs on a stock Debian 12 before anything is built.
#
# Each entry is opened by its one name from its folder's handle, without following a link, and is
# checked and changed through that handle: what the clone's owner renames or exchanges meanwhile is
# either the entry checked or not touched at all, never a folder or file put at its name after the
# check. Root's links are given themselves. A file with more links than its name here stays root's:
# one may be outside the clone. Nothing on another file system is entered or changed, and an entry
# that is gone before it is opened is passed over.
use strict;
use warnings;
no warnings 'recursion';
use Fcntl qw(F_GETFL O_DIRECTORY O_NOFOLLOW S_ISDIR);

# Fcntl names no O_PATH. This is its value on every architecture Debian releases for; where it is not,
# the kernel would take another flag or none, and the check of the working folder's handle below ends
# the walk before any entry is opened with it.
use constant O_PATH => 010000000;

my ($owner) = @ARGV;
my ($uid, $gid) = ($owner // '') =~ /^(\d+):(\d+)$/ or die "usage: give_back_walk.pl UID:GID\n";

sysopen(my $top, '.', O_PATH | O_DIRECTORY) or die "give_back_walk.pl: the working folder: $!\n";
(fcntl($top, F_GETFL, 0) // 0) & O_PATH
  or die "give_back_walk.pl: this kernel opens no file by its path alone (O_PATH): nothing is given back\n";
my ($device, $inode) = (stat $top)[0, 1];
# Each entry is changed through the handle's own entry in /proc, which the kernel takes as the opened
# entry itself, a link too: without /proc (a bare chroot), nothing could be.
my ($device_there, $inode_there) = stat '/proc/self/fd/' . fileno($top);
defined $device_there && $device_there == $device && $inode_there == $inode
  or die "give_back_walk.pl: /proc is not this process's: nothing is given back\n";

# A message on standard error; a closed one, or a pipe whose reader has gone (SIGPIPE ignored by the
# caller), fails the write and the walk goes on.
sub say_ { print STDERR "$_[0]\n" }

# walk(HANDLE, PATH): every entry of the folder open at HANDLE (PATH, from the clone's top, only for
# messages); this process's working folder is that folder's on return.
sub walk {
  my ($folder, $path) = @_;
  chdir $folder or return say_("$path: cannot be entered: $!");
  opendir(my $listing, '.') or return say_("$path: cannot be listed: $!");
  my @names = grep { $_ ne '.' && $_ ne '..' } readdir $listing;
  closedir $listing;
  for my $name (@names) {
    my $entry;
    if (!sysopen($entry, $name, O_PATH | O_NOFOLLOW)) {
      say_("$path/$name: cannot be opened: $!") unless $!{ENOENT};
      next;
    }
    my ($on, $mode) = (stat $entry)[0, 2];
    next unless defined $on && $on == $device;
    if (S_ISDIR($mode)) {
      walk($entry, "$path/$name");
      chdir $folder or return say_("$path: cannot be entered again: $!");
    }
    # The entry's state now, after its subtree for a folder: its owner and links are checked on the
    # handle that is changed.
    my (undef, undef, undef, $links, $uid_now) = stat $entry;
    # An entry deleted since it was opened has no link left, and nothing to give back.
    next unless $links && $uid_now == 0;
    if (!S_ISDIR($mode) && $links != 1) {
      say_("$path/$name stays root's: it has another link, which may be outside the clone");
      next;
    }
    chown($uid, $gid, '/proc/self/fd/' . fileno($entry)) or say_("$path/$name: cannot be given back: $!");
  }
}

walk($top, '.');
