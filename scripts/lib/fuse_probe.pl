# Whether the kernel gives this process a FUSE file system of its own, tried with the calls the
# tests make (src/platform/testing/unanswered_file.cpp): /dev/fuse opened for reading and writing,
# then fsopen, fsconfig and fsmount. The file system is mounted nowhere, and goes with this process;
# nothing is created: a /dev/fuse that is missing stays missing, and one that is no character device
# counts as none. Exits 0 when mounted, else 1 with the refused step and the kernel's words.
use strict;
use warnings;
use Errno qw(ENODEV);

# The mount API's system calls, numbered alike on every architecture but Alpha (Linux 5.2).
my ($SYS_fsopen, $SYS_fsconfig, $SYS_fsmount) = (430, 431, 432);
my ($FSOPEN_CLOEXEC, $FSCONFIG_SET_STRING, $FSCONFIG_CMD_CREATE, $FSMOUNT_CLOEXEC) = (1, 1, 6, 1);

sub refused { print STDERR "$_[0]: $_[1]\n"; exit 1 }

# A /dev/fuse that is no character device counts as none, and is not opened; '+<' opens for
# reading and writing, and never creates.
refused('/dev/fuse', do { local $! = ENODEV; "$!" }) if -e '/dev/fuse' && !-c _;
open(my $fuse, '+<', '/dev/fuse') or refused('/dev/fuse', $!);
my $type = 'fuse';
my $config = syscall($SYS_fsopen, $type, $FSOPEN_CLOEXEC);
$config >= 0 or refused('fsopen', $!);
# Each key and value a string of its own, which syscall passes as a pointer.
my %options = (fd => fileno($fuse), rootmode => '40000', user_id => $>, group_id => (split ' ', $))[0]);
for (qw(fd rootmode user_id group_id)) {
  my ($key, $value) = ($_, "$options{$_}");
  syscall($SYS_fsconfig, $config, $FSCONFIG_SET_STRING, $key, $value, 0) == 0 or refused($key, $!);
}
syscall($SYS_fsconfig, $config, $FSCONFIG_CMD_CREATE, 0, 0, 0) == 0 or refused('fsconfig', $!);
syscall($SYS_fsmount, $config, $FSMOUNT_CLOEXEC, 0) >= 0 or refused('fsmount', $!);
