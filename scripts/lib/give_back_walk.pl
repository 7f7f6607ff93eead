# give_back_walk.pl SINCE UID:GID RECORDS, in the clone's folder: gives each file, folder and link of
# root's below the working folder that a root run in the clone made to UID:GID
# (scripts/give-back-to-owner.sh, at the end of a root run in another account's clone). SINCE is
# what `give_back_walk.pl --now` printed first, in the same folder, as the recipe started: the file
# system's clock then, as SECONDS.NANOSECONDS. RECORDS is the clone's folder of records of root runs
# that have not given their files back (SINCE-PID, each locked while its run goes on, its last change
# the time its run ended or, while it goes on, a little after its last sign of life): what was born
# in the window of one of them goes back too, and those of runs that have ended are removed once the
# walk is done. Perl of perl-base alone, as it runs on a stock Debian 12 before anything is built.
#
# What the run made is told by its birth time, which the kernel sets as it makes an entry and which
# no rename or change of owner alters: a file or folder of root's that the clone's owner moved into
# the clone, from a folder of theirs, was born outside every window and stays root's, named on
# standard error. So do what is neither a regular file, a folder nor a link (a device node, a socket,
# a pipe), and all of root's where the file system keeps no birth time. A file with more links than
# one goes back only once the walk has met every one of them in folders of root's that only root may
# write: the owner can neither add a name there nor move one away to be met twice, and a link that
# the walk does not meet may be outside the clone.
#
# Each entry is opened by its one name from its folder's handle, without following a link, and is
# checked and changed through that handle: what the clone's owner renames or exchanges meanwhile is
# either the entry checked or not touched at all, never a folder or file put at its name after the
# check. Root's links are given themselves. Nothing on another file system is entered or changed, and
# an entry that is gone before it is opened is passed over.
use strict;
use warnings;
no warnings 'recursion';
use Config;
use Fcntl qw(:flock F_GETFL O_DIRECTORY O_NOFOLLOW O_RDONLY O_RDWR S_ISDIR S_ISLNK S_ISREG);

# Fcntl names neither O_PATH nor O_TMPFILE (with O_DIRECTORY, as the kernel wants it). These are
# their values on every architecture Debian releases for; where they are not, the kernel takes
# another flag or none: the check of the working folder's handle below ends a walk before any entry
# is opened with it, and an unnamed file asked for is a folder opened for writing, which the kernel
# refuses.
use constant O_PATH    => 010000000;
use constant O_TMPFILE => 020000000 | O_DIRECTORY;

# statx(2) and fstatfs(2), which Perl does not call itself: their numbers on the architectures whose
# perl is built here (as the kernel's headers give them), and the fields of statx's answer.
my %syscall_numbers = ('x86_64-linux-gnu' => [332, 138], 'aarch64-linux-gnu' => [291, 44], 'i686-linux-gnu' => [383, 100]);
my ($arch) = $Config{archname} =~ /^([^-]+-linux-gnu)-/;
my ($statx, $fstatfs) = @{ $syscall_numbers{$arch // ''} // [] };
use constant AT_EMPTY_PATH => 0x1000;
use constant STATX_BTIME   => 0x800;
use constant STATX_ASKED   => 0x7ff | STATX_BTIME;    # STATX_BASIC_STATS and the birth time

# statx_of(HANDLE): the entry open at HANDLE, as a hash of its mode, links, uid, ino, dev (major and
# minor), its last change (mtime, as [SECONDS, NANOSECONDS]) and its birth time (btime, the same way)
# where the file system keeps one; none when the kernel refuses.
sub statx_of {
  my ($handle) = @_;
  # The path, empty, and the answer are passed as pointers to strings that Perl may write.
  my ($path, $answer) = ('', "\0" x 256);
  syscall($statx, fileno($handle), $path, AT_EMPTY_PATH, STATX_ASKED, $answer) == 0 or return;
  my ($mask, $links, $uid, $mode, $ino, $btime, $btime_ns, $mtime, $mtime_ns, @dev) = unpack 'L x12 L L x4 S x2 Q x40 q L x20 q L x12 L L', $answer;
  my %entry = (links => $links, uid => $uid, mode => $mode, ino => $ino, dev => "@dev", mtime => [$mtime, $mtime_ns]);
  $entry{btime} = [$btime, $btime_ns] if $mask & STATX_BTIME;
  return \%entry;
}

# file_system_of(HANDLE): the magic number of the file system that holds the entry open at HANDLE
# and that file system's own id (f_fsid, two ints after seven longs of fstatfs's answer, as hex);
# none when the kernel refuses.
use constant OVERLAYFS_SUPER_MAGIC => 0x794c7630;
sub file_system_of {
  my ($handle) = @_;
  my $answer = "\0" x 256;
  syscall($fstatfs, fileno($handle), $answer) == 0 or return;
  my ($type, @id) = unpack 'L x[l!6] x![l!] L L', $answer;
  return ($type, sprintf '%08x%08x', @id);
}

# The order of two times, each [SECONDS, NANOSECONDS].
sub earlier { $_[0][0] <=> $_[1][0] || $_[0][1] <=> $_[1][1] }

# FS_IOC_GETVERSION, _IOR('v', 1, long): the generation of an inode, which the file system draws anew
# as it makes an inode at a number that was freed (ext4, btrfs, xfs).
use constant FS_IOC_GETVERSION => 0x80000000 | ($Config{longsize} << 16) | 0x7601;

# The birth time of an unnamed file made in the working folder (O_TMPFILE): the file system's clock,
# which stamps every entry that the recipe makes after it; and the clone's key, as FSID-INODE-
# GENERATION: the file system's own id, which no renumbering of disks or btrfs subvolumes at a reboot
# changes, and the working folder's inode and its generation, which a folder made later at a freed
# inode does not share. Where the file system gives no generation (tmpfs, which numbers each inode
# anew rather than take a freed one), the folder's birth time stands in its place. Or why they cannot
# be had, and exit 1.
if (($ARGV[0] // '') eq '--now') {
  my $cannot = sub { print "$_[0]\n"; exit 1 };
  defined $statx or $cannot->("this perl's architecture ($Config{archname}) is not one whose birth times the walk reads");
  sysopen(my $here, '.', O_RDONLY | O_DIRECTORY) or $cannot->("the clone's folder cannot be opened ($!)");
  my ($type, $file_system) = file_system_of($here) or $cannot->("the kernel tells nothing of the clone's file system ($!)");
  # A file of a lower layer that is renamed, or moved into the clone, is copied up to a new inode,
  # born then.
  $type != OVERLAYFS_SUPER_MAGIC
    or $cannot->("the clone's file system, overlayfs, gives a file of a lower layer that is moved a new birth time, so the birth times cannot tell the files the run made from those moved into the clone");
  sysopen(my $unnamed, '.', O_TMPFILE | O_RDWR, 0600) or $cannot->("the clone's file system makes no unnamed file to read its clock by ($!)");
  my $now = statx_of($unnamed) or $cannot->("the kernel tells nothing of an unnamed file in the clone ($!)");
  defined $now->{btime}
    or $cannot->("the clone's file system keeps no birth time of its files, which tells those the run made from those moved into the clone");
  my $clone = statx_of($here) or $cannot->("the kernel tells nothing of the clone's folder ($!)");
  defined $clone->{btime} or $cannot->("the clone's folder has no birth time");
  my $generation = "\0" x 8;
  $generation = ioctl($here, FS_IOC_GETVERSION, $generation) ? unpack('L', $generation) : sprintf '%d.%09d', @{ $clone->{btime} };
  printf "%d.%09d %s-%d-%s\n", @{ $now->{btime} }, $file_system, $clone->{ino}, $generation;
  exit 0;
}

my ($since, $owner, $records) = @ARGV;
my ($since_s, $since_ns) = ($since // '') =~ /^(\d+)\.(\d{9})$/;
my ($uid, $gid) = ($owner // '') =~ /^(\d+):(\d+)$/;
defined $since_s && defined $uid && defined $records or die "usage: give_back_walk.pl SECONDS.NANOSECONDS UID:GID RECORDS | --now\n";
defined $statx or die "give_back_walk.pl: this perl's architecture ($Config{archname}) is not one whose birth times the walk reads: nothing is given back\n";

sysopen(my $top, '.', O_PATH | O_DIRECTORY) or die "give_back_walk.pl: the working folder: $!\n";
(fcntl($top, F_GETFL, 0) // 0) & O_PATH
  or die "give_back_walk.pl: this kernel opens no file by its path alone (O_PATH): nothing is given back\n";
my $at_top = statx_of($top) or die "give_back_walk.pl: the working folder: $!\n";
# Each entry is changed through the handle's own entry in /proc, which the kernel takes as the opened
# entry itself, a link too: without /proc (a bare chroot), nothing could be.
my ($device_there, $inode_there) = (stat '/proc/self/fd/' . fileno($top))[0, 1];
my ($device, $inode) = (stat $top)[0, 1];
defined $device_there && $device_there == $device && $inode_there == $inode
  or die "give_back_walk.pl: /proc is not this process's: nothing is given back\n";

# A message on standard error; a closed one, or a pipe whose reader has gone (SIGPIPE ignored by the
# caller), fails the write and the walk goes on.
sub say_ { print STDERR "$_[0]\n" }

# The windows of root runs in the clone, as [START, END], each [SECONDS, NANOSECONDS], END none while
# the run goes on: this run's, and those of the records of runs that have not given their files back.
# A record that is free (its run's processes have all ended) ends at its last change: the time its
# run ended, or, where that run was cut off whole, the end of the lease its last sign of life gave; a
# record of an earlier boot ends no later than this boot began, whatever the clock said then. It is
# held locked until it is removed after the walk, so that no other run's walk takes it too.
my @windows = ([[$since_s, $since_ns]]);
my @ended;
# This boot's id, which each record holds from its run's, and its start on the clock (whole seconds).
open(my $boot_id, '<', '/proc/sys/kernel/random/boot_id') or die "give_back_walk.pl: this boot's id: $!\n";
my $this_boot = <$boot_id>;
open(my $kernel, '<', '/proc/stat') or die "give_back_walk.pl: /proc/stat: $!\n";
my ($boot_began) = map { /^btime (\d+)$/ } <$kernel>;
defined $boot_began or die "give_back_walk.pl: /proc/stat tells no start of this boot\n";
opendir(my $listing, $records) or die "give_back_walk.pl: $records: $!\n";
for my $name (sort readdir $listing) {
  my ($started, $started_ns) = $name =~ /^(\d+)\.(\d{9})-\d+$/ or next;
  # One that another run's walk removed meanwhile has nothing left to give.
  sysopen(my $record, "$records/$name", O_RDONLY | O_NOFOLLOW) or next;
  my $window = [[$started, $started_ns]];
  push @windows, $window;
  next unless flock($record, LOCK_EX | LOCK_NB);
  my $state = statx_of($record) or die "give_back_walk.pl: $records/$name: $!\n";
  my $boot = <$record> // '';
  $window->[1] = $boot eq $this_boot || earlier($state->{mtime}, [$boot_began, 0]) < 0 ? $state->{mtime} : [$boot_began, 0];
  push @ended, [$record, $name];
  say_("root's files of an earlier root run in the clone, made from " . localtime($started) . ' until ' . localtime($window->[1][0]) . ' and cut off before it gave them back, go back too');
}
closedir $listing;

# Files of the run's with more links than one, by inode, until the walk has met them all: the paths
# met, and the links met in folders only root may write, by their folder and name.
my %linked;

# give_back(HANDLE, PATH, ENTRY, LINK): gives the entry of root's open at HANDLE (ENTRY, its statx,
# PATH, its name from the clone's top) to the owner if the run made it, and else names it. LINK is
# its folder and name where the owner cannot change that folder, for a file with other links.
sub give_back {
  my ($entry, $path, $state, $link) = @_;
  my $mode = $state->{mode};
  S_ISREG($mode) || S_ISDIR($mode) || S_ISLNK($mode)
    or return say_("$path stays root's: it is not a file, folder or link");
  my $born = $state->{btime}
    or return say_("$path stays root's: its file system keeps no birth time, which would tell whether the run made it");
  grep { earlier($born, $_->[0]) >= 0 && (!$_->[1] || earlier($born, $_->[1]) <= 0) } @windows
    or return say_("$path stays root's: it was there before the run started");
  if (!S_ISDIR($mode) && $state->{links} != 1) {
    my $file = $linked{ $state->{ino} } //= { paths => [], met => {} };
    push @{ $file->{paths} }, $path;
    $file->{met}{$link} = 1 if defined $link;
    return if keys %{ $file->{met} } != $state->{links};
    delete $linked{ $state->{ino} };
  }
  chown($uid, $gid, '/proc/self/fd/' . fileno($entry)) or say_("$path: cannot be given back: $!");
}

# walk(HANDLE, PATH, SEALED): every entry of the folder open at HANDLE (PATH, from the clone's top,
# only for messages; SEALED, the folder's device and inode where only root may write it); this
# process's working folder is that folder's on return.
sub walk {
  my ($folder, $path, $sealed) = @_;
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
    my $state = statx_of($entry);
    next unless $state && $state->{dev} eq $at_top->{dev};
    if (S_ISDIR($state->{mode})) {
      my $only_root = $state->{uid} == 0 && !($state->{mode} & 022);
      walk($entry, "$path/$name", $only_root ? "$state->{dev} $state->{ino}" : undef);
      chdir $folder or return say_("$path: cannot be entered again: $!");
    }
    # The entry's state now, after its subtree for a folder: its owner and links are checked on the
    # handle that is changed. An entry deleted since it was opened has no link left, and nothing to
    # give back.
    $state = statx_of($entry);
    next unless $state && $state->{links} && $state->{uid} == 0;
    give_back($entry, "$path/$name", $state, defined $sealed ? "$sealed/$name" : undef);
  }
}

walk($top, '.');
unlink "$records/$_->[1]" for @ended;
say_("$_ stays root's: it has a link that the walk did not meet in a folder only root may write, which may be outside the clone")
  for sort map { @{ $_->{paths} } } values %linked;
