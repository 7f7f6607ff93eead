# give_back_walk.pl UID:GID: gives every file, folder and link of root's at and below the working
# folder, the clone's, to UID:GID (scripts/give-back-to-owner.sh, around a root run in another
# account's clone, `sudo make give-back` too), and names on standard error what stays root's, with
# the reason: a device node, socket or pipe, a file with more links than the walk met in one
# consistent look (one of which is then elsewhere), what of root's is mounted below the clone, and
# an entry that the walk cannot open, list, or place on a mount (out of open files in a tree deeper
# than the limit on them), with what is below it. Perl of perl-base alone, as it runs on a stock
# Debian 12 before anything is built.
#
# It goes from each folder's open handle, never by a path looked up again: each entry is opened by
# its one name in the folder it was listed in, without following a link (O_PATH, O_NOFOLLOW), and is
# checked and changed through that handle (its /proc/self/fd entry, which the kernel takes as the
# opened entry itself, a link too). So a link is given itself and never followed, and a folder that
# is swapped for a link meanwhile is walked as the folder it was. Nothing on another mount than the
# clone's folder is entered or changed, a bind mount from the same file system included: each
# entry's mount is compared with the folder's. An entry gone before it is opened is passed over.
use strict;
use warnings;
no warnings 'recursion';
use Fcntl qw(F_GETFL O_NOFOLLOW S_ISDIR S_ISLNK S_ISREG);

# Fcntl does not name O_PATH. This is its value on every architecture Debian releases for; where it
# is not (alpha, hppa, sparc), the check of the clone folder's handle below ends the walk.
use constant O_PATH => 010000000;

my ($uid, $gid) = ("@ARGV") =~ /^(\d+):(\d+)$/ or die "usage: give_back_walk.pl UID:GID\n";

# mount_of(HANDLE): the id of the mount that holds the entry open at HANDLE; or none, and why.
sub mount_of {
  open(my $info, '<', '/proc/self/fdinfo/' . fileno $_[0]) or return (undef, "$!");
  for (<$info>) { return $1 if /^mnt_id:\s*(\d+)$/ }
  return (undef, '/proc tells none');
}

# The clone's folder, opened before the walk changes its working folder.
sysopen(my $top, '.', O_PATH | O_NOFOLLOW) or die "give_back_walk.pl: the working folder cannot be opened: $!: nothing is given back\n";
(fcntl($top, F_GETFL, 0) // 0) & O_PATH
  or die "give_back_walk.pl: this kernel opens no entry by its path alone (O_PATH): nothing is given back\n";
my ($top_mount, $unknown) = mount_of($top);
defined $top_mount or die "give_back_walk.pl: the working folder has no mount that /proc tells ($unknown): nothing is given back\n";

# left(PATH, MODE, OWNER, WHY): says that what is root's at PATH stays so, and why.
sub left {
  my ($path, $mode, $owner, $why) = @_;
  if (!S_ISDIR($mode)) { warn "$path stays root's: $why\n" }
  elsif ($owner == 0) { warn "$path and what is root's below it stay root's: $why\n" }
  else { warn "what is root's below $path stays root's: $why\n" }
}

# Root's files with more links than one, by device and inode: each link met so far, by the folder it
# was met in (device and inode) and its name there, which no move of a folder changes: its path from
# the clone's folder (for messages), and the handle of that folder, through which it is looked up again once
# as many links as the file has have been met.
my %linked;
# Those of them whose every link was met, but too lately changed for one consistent look
# (all_links_met): the handle of the file, by device and inode, for a look once the walk is done.
my %recent;

# all_links_met(FILE, DEVICE, INODE): whether every link of the file open at FILE, DEVICE:INODE, was
# met, in one consistent look: 'all'; 'some' where fewer links are still where they were met than
# the file has (one that has gone, renamed away meanwhile, no longer counts); 'moving' where the
# file's links may have changed during the look. Each link met is looked up again in its folder, one
# after another, between two reads of the file's change time and link count: every link, rename and
# removal of a file's name changes its change time, so where neither has changed and the change time
# lies two seconds before the look (whole seconds, the kernel's clock a tick behind), the names seen
# were the file's all at once.
sub all_links_met {
  my ($file, $device, $inode) = @_;
  my $since = time;
  my ($links, $changed) = (stat $file)[3, 10];
  my $met = $linked{"$device $inode"};
  for my $link (keys %$met) {
    my ($folder, $name) = @{$met->{$link}}[1, 2];
    my ($at_device, $at_inode) = lstat '/proc/self/fd/' . fileno($folder) . "/$name";
    delete $met->{$link} unless defined $at_inode && $at_device == $device && $at_inode == $inode;
  }
  my ($links_after, $changed_after) = (stat $file)[3, 10];
  return 'moving' unless defined $changed_after && $links_after == $links && $changed_after == $changed && $changed <= $since - 2;
  return keys %$met >= $links ? 'all' : 'some';
}

# give(HANDLE, PATH): the entry of root's open at HANDLE, PATH for messages, to the owner.
sub give {
  chown($uid, $gid, '/proc/self/fd/' . fileno $_[0]) or warn "$_[1] stays root's: it cannot be given back: $!\n";
}

# walk(HANDLE, PATH): the folder open at HANDLE, PATH from the clone's folder (for messages), on its
# mount; this process's working folder is that folder's on return.
sub walk {
  my ($folder, $path) = @_;
  my ($folder_device, $folder_inode, $folder_mode, $folder_owner) = (stat $folder)[0, 1, 2, 4];
  chdir $folder or return left($path, $folder_mode, $folder_owner, "it cannot be entered: $!");
  opendir(my $listing, '.') or return left($path, $folder_mode, $folder_owner, "it cannot be listed: $!");
  my @names = grep { $_ ne '.' && $_ ne '..' } readdir $listing;
  closedir $listing;
  for my $name (@names) {
    # Only folders, to walk, and root's entries are opened.
    my ($mode, $owner) = (lstat $name)[2, 4];
    next unless defined $mode && (S_ISDIR($mode) || $owner == 0);
    my $entry;
    if (!sysopen($entry, $name, O_PATH | O_NOFOLLOW)) {
      left("$path/$name", $mode, $owner, "it cannot be opened: $!") unless $!{ENOENT};
      next;
    }
    my ($mount, $why) = mount_of($entry);
    if (!defined $mount) {
      left("$path/$name", $mode, $owner, "its mount cannot be told: $why");
      next;
    }
    if ($mount != $top_mount) {
      left("$path/$name", $mode, $owner, "it is another mount than the clone's") if $owner == 0;
      next;
    }
    my ($device, $inode, $links);
    ($device, $inode, $mode, $links, $owner) = stat $entry or do { left("$path/$name", $mode, $owner, "it cannot be read: $!"); next };
    if (S_ISDIR($mode)) {
      walk($entry, "$path/$name");
      chdir $folder or return left($path, $folder_mode, $folder_owner, "it cannot be entered again: $!");
    }
    next unless $owner == 0;
    if (!S_ISDIR($mode) && !S_ISREG($mode) && !S_ISLNK($mode)) {
      left("$path/$name", $mode, $owner, 'it is not a file, folder or link');
      next;
    }
    if (!S_ISDIR($mode) && $links > 1) {
      $linked{"$device $inode"}{"$folder_device $folder_inode $name"} = ["$path/$name", $folder, $name];
      next if keys %{$linked{"$device $inode"}} < $links;
      my $look = all_links_met($entry, $device, $inode);
      $recent{"$device $inode"} = $entry if $look eq 'moving';
      next if $look ne 'all';
      delete $linked{"$device $inode"};
    }
    give($entry, "$path/$name");
  }
}

my $top_owner = (stat $top)[4];
walk($top, '.');
give($top, '.') if $top_owner == 0;

# The files whose links changed too lately for one look, looked at once more two seconds later.
if (%recent) {
  sleep 2;
  for my $key (keys %recent) {
    my $look = all_links_met($recent{$key}, split ' ', $key);
    next if $look eq 'some';
    my ($path) = map { $_->[0] } values %{delete $linked{$key}};
    if ($look eq 'all') { give($recent{$key}, $path) }
    else { warn "$path stays root's: its links changed while the walk counted them\n" }
  }
}
warn "$_ stays root's: it has a link outside the clone\n" for sort map { map { $_->[0] } values %$_ } values %linked;
