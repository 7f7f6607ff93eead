# give_back_walk.pl UID:GID, in the clone's folder: gives every file, folder and link of root's
# below the working folder to UID:GID (scripts/give-back-to-owner.sh, around a root run in another
# account's clone), and names on standard error what stays root's: a device node, socket or pipe,
# and a file with more links than the walk met in the clone, one of which is then outside it. Perl
# of perl-base alone, as it runs on a stock Debian 12 before anything is built.
#
# It goes from each folder's open handle, never by a path looked up again: each entry is opened by
# its one name in the folder it was listed in, without following a link (O_PATH, O_NOFOLLOW), and is
# checked and changed through that handle (its /proc/self/fd entry, which the kernel takes as the
# opened entry itself, a link too). So a link is given itself and never followed, and a folder that
# is swapped for a link meanwhile is walked as the folder it was. Nothing on another mount is entered
# or changed, a bind mount from the clone's own file system included: each entry's mount is compared
# with the clone's. An entry gone before it is opened is passed over.
use strict;
use warnings;
no warnings 'recursion';
use Fcntl qw(F_GETFL O_DIRECTORY O_NOFOLLOW S_ISDIR S_ISLNK S_ISREG);

# Fcntl does not name O_PATH. This is its value on every architecture Debian releases for; where it
# is not (alpha, hppa, sparc), the check of the top's handle below ends the walk.
use constant O_PATH => 010000000;

my ($uid, $gid) = ($ARGV[0] // '') =~ /^(\d+):(\d+)$/ or die "usage: give_back_walk.pl UID:GID\n";

# mount_of(HANDLE): the id of the mount that holds the entry open at HANDLE, or none.
sub mount_of {
  open(my $info, '<', '/proc/self/fdinfo/' . fileno $_[0]) or return;
  for (<$info>) { return $1 if /^mnt_id:\s*(\d+)$/ }
  return;
}

my $top;
sysopen($top, '.', O_PATH | O_DIRECTORY) && (fcntl($top, F_GETFL, 0) // 0) & O_PATH
  or die "give_back_walk.pl: this kernel opens no folder by its path alone (O_PATH): nothing is given back\n";
my $clone_mount = mount_of($top) // die "give_back_walk.pl: /proc tells no mount of the clone's folder: nothing is given back\n";

# Root's files with more links than one, by device and inode: their paths met so far.
my %linked;

# walk(HANDLE, PATH): the folder open at HANDLE, PATH from the clone's top (for messages); this
# process's working folder is that folder's on return.
sub walk {
  my ($folder, $path) = @_;
  chdir $folder or return warn "$path cannot be entered: $!\n";
  opendir(my $listing, '.') or return warn "$path cannot be listed: $!\n";
  my @names = grep { $_ ne '.' && $_ ne '..' } readdir $listing;
  closedir $listing;
  for my $name (@names) {
    # Only folders, to walk, and root's entries are opened.
    my ($mode, $owner) = (lstat $name)[2, 4];
    next unless defined $mode && (S_ISDIR($mode) || $owner == 0);
    my $entry;
    if (!sysopen($entry, $name, O_PATH | O_NOFOLLOW)) {
      warn "$path/$name cannot be opened: $!\n" unless $!{ENOENT};
      next;
    }
    next unless (mount_of($entry) // -1) == $clone_mount;
    my ($device, $inode, $links);
    ($device, $inode, $mode, $links, $owner) = stat $entry or next;
    if (S_ISDIR($mode)) {
      walk($entry, "$path/$name");
      chdir $folder or return warn "$path cannot be entered again: $!\n";
    }
    next unless $owner == 0;
    if (!S_ISDIR($mode) && !S_ISREG($mode) && !S_ISLNK($mode)) {
      warn "$path/$name stays root's: it is not a file, folder or link\n";
      next;
    }
    if (!S_ISDIR($mode) && $links > 1) {
      my $met = $linked{"$device $inode"} //= [];
      push @$met, "$path/$name";
      next if @$met < $links;
      delete $linked{"$device $inode"};
    }
    chown($uid, $gid, '/proc/self/fd/' . fileno $entry) or warn "$path/$name cannot be given back: $!\n";
  }
}

walk($top, '.');
warn "$_ stays root's: it has a link outside the clone\n" for sort map {@$_} values %linked;
