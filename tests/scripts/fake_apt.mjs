// Stand-ins for apt-get, dpkg, dpkg-query and sudo, which keep their state in the folder $FAKE_APT
// and behave, where the output and a stop are concerned, as apt 2.6, dpkg 1.21 and sudo 1.9.13 of
// Debian 12 do; apt-get 3.0 of Debian 13 says the same and stops alike.
//
// apt-get logs each call to calls.log (a simulation, -s, as `simulate`; --print-uris as `print-uris`,
// which prints the address of each package named that is neither installed nor in apt's archives
// folder, which fetched stands for, or that is on a file: source: the packages file-source names,
// which apt uses where they lie). `update` reaches no source while unreachable is there: it says so
// with apt's W: lines and ends with 0, the lists as they were. A package that unlisted names is in no package list: `install`, a simulation and
// --print-uris fail with apt's "E: Unable to locate package", until an `update` leaves unlisted
// what nowhere names (a package no source holds). A package that unmet names depends on one that no
// source holds: `install`, a simulation and --print-uris print apt's "unmet dependencies" and fail
// with its "E: Unable to correct problems, you have held broken packages." `install` fails to fetch its packages as many
// times as failing-installs says, with apt's Err: lines and its "E: Failed to fetch" and "E: Unable
// to fetch some archives" once it has printed its plan, or, with disk-full there, with apt's "E: You
// don't have enough free space in" its archives folder; otherwise it fetches them. With a package named in conflicting installed, it would remove that package:
// with --no-remove it prints its plan with that package under REMOVED and fails with apt's "E:
// Packages need to be removed but remove is disabled.", changing nothing, and with -s it prints the
// simulation's Remv line. Otherwise it prints its plan, and runs dpkg on its packages in passes, as
// apt 2.6 does: `dpkg --unpack PKG` for each (as apt's order parts them where a package is
// configured between, or dpkg's argument limit is reached), then `dpkg --configure --pending`, each
// in a session of its own, on a pseudo-terminal of apt-get's (dpkg's input apt-get's own where that
// is no terminal), whose output it copies to its own, each pass noted in dpkg-passes; with no-pty
// there (Dpkg::Use-Pty "false"), dpkg is its child as it stands, with its input and output. Once
// dpkg is done, whether it failed or not, it runs the shell command in post-invoke, as apt runs its
// DPkg::Post-Invoke hooks (Debian's container images' empties the archives folder). A pass that
// fails makes it say "E: Sub-process /usr/bin/dpkg returned an error code (1)" and fail. SIGPIPE is
// ignored: a write to a pipe without a reader fails, and it says "E: Write error - write (32: Broken
// pipe)" and ends with 100 once done. While a pass runs, it notes INT and goes on, and once the pass
// has ended, it begins no further unpacking pass (a configuring one, it does); then it says that it
// was interrupted and ends with 0 all the same. It ignores HUP and QUIT while a pass runs. Before and
// between the passes INT, HUP and QUIT have their default effect and end it at once, unpacked
// packages unconfigured; while hold-between-passes is there, it waits after its first pass, with
// between-passes there meanwhile. A TERM ends it at once, whereupon its pseudo-terminal hangs up
// dpkg. Each signal it handles is noted in apt-get-signals.
//
// dpkg keeps each package's state on a line of dpkg-status ("PKG STATE"), which dpkg-query reports
// (for the packages named, where any are). It unpacks its packages (half-installed, then unpacked:
// "Unpacking PKG (1.0) ..."), or configures every package unpacked ("Setting up PKG (1.0) ...",
// half-configured, then installed). Its work lasts while hold-dpkg names its step (--unpack or
// --configure), or, when configuring, installing-seconds (none when neither is there), with
// `installing` there meanwhile. Where failing-postinst names a package, its post-installation script
// fails as it says (`error exit status 1`, `was killed by signal (Killed)`), with dpkg's lines, and
// the package stays half-configured. `dpkg --no-act --configure -a` fails where broken-dependencies
// is there, as where an unpacked package's dependency was never unpacked.
// With daemon there, configuring starts a daemon as an init script does where no systemd runs:
// detached, in a session of its own (its output dpkg's where daemon says keeps-output), its number in daemon-pid, each TERM it gets noted in
// daemon-signals (it goes on). As dpkg does while a maintainer script runs, it ignores INT and QUIT
// and ends on TERM and HUP, leaving its packages half done. Each signal it gets is noted in
// dpkg-signals.
//
// sudo runs its command as Debian 12's does (use_pty), checked against sudo 1.9.13p3 itself. With
// no controlling terminal, there is no pseudo-terminal: the command is sudo's child, in sudo's
// process group, and sudo relays each signal it gets to it. With one, the command runs on a
// pseudo-terminal of sudo's, in a process group of its own that is that terminal's foreground,
// under a monitor that leads the terminal's session, through which sudo relays each signal it gets
// to that whole group; and when sudo's input is the controlling terminal and sudo is in its
// foreground group, sudo puts the terminal in raw mode, without ISIG, and passes what is typed
// there on to its pseudo-terminal, where a Ctrl+C becomes an INT for the command's group alone.
// When sudo itself goes away first, the monitor sends the group HUP, CONT and TERM, and KILL 2 s
// later. Each signal sudo gets is noted in sudo-signals; it ends as the command did.
import { chmodSync, mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';

export const FAKE_APT = {
  'apt-get': String.raw`#!/usr/bin/perl
use strict;
use warnings;
use POSIX ();
my $fake = $ENV{FAKE_APT};
sub slurp { open(my $file, '<', $_[0]) or return undef; local $/; return scalar <$file> }
sub spew { my ($path, $text, $mode) = @_; open(my $file, $mode // '>', $path) or die "$path: $!"; print $file $text }
my ($command, @args) = @ARGV;
my $print_uris = grep { $_ eq '--print-uris' } @args;
spew("$fake/calls.log", (grep { $_ eq '-s' } @args) ? "simulate\n" : $print_uris ? "print-uris\n" : "$command\n", '>>');
if ($command eq 'update' && -e "$fake/unreachable") {
  print STDERR "W: Failed to fetch http://deb.debian.org/debian/dists/bookworm/InRelease  Temporary failure resolving 'deb.debian.org'\nW: Some index files failed to download. They have been ignored, or old ones used instead.\n";
  exit 0;
}
spew("$fake/unlisted", slurp("$fake/nowhere") // '') if $command eq 'update';
exit 0 if $command ne 'install';
$SIG{PIPE} = 'IGNORE';
my $write_error = 0;
# What apt writes to its standard output, as it goes.
sub say { syswrite(STDOUT, $_[0]) // ($write_error = 1) }
my (@packages, $no_remove, $simulate);
for my $arg (@args) {
  if ($arg eq '--no-remove') { $no_remove = 1 }
  elsif ($arg eq '-s') { $simulate = 1 }
  elsif ($arg !~ /^-/ && $arg !~ /=/) { push @packages, $arg }
}
my %unlisted = map { $_ => 1 } split ' ', slurp("$fake/unlisted") // '';
if (my @unknown = grep { $unlisted{$_} } @packages) {
  say("Reading package lists...\nBuilding dependency tree...\nReading state information...\n") unless $simulate || $print_uris;
  print STDERR "E: Unable to locate package $_\n" for @unknown;
  exit 100;
}
my %unmet = map { $_ => 1 } split ' ', slurp("$fake/unmet") // '';
if (my @broken = grep { $unmet{$_} } @packages) {
  say("Reading package lists...\nBuilding dependency tree...\nReading state information...\n") unless $print_uris;
  say("Some packages could not be installed. This may mean that you have\nrequested an impossible situation or if you are using the unstable\ndistribution that some required packages have not yet been created\nor been moved out of Incoming.\nThe following information may help to resolve the situation:\n\nThe following packages have unmet dependencies:\n");
  say(" $_ : Depends: nuvari-nowhere but it is not installable\n") for @broken;
  print STDERR "E: Unable to correct problems, you have held broken packages.\n";
  exit 100;
}
my %state = map { split ' ' } split /\n/, slurp("$fake/dpkg-status") // '';
my @removed = grep { ($state{$_} // '') eq 'installed' } split ' ', slurp("$fake/conflicting") // '';
if ($simulate) {
  print "Remv $_ [1.0]\n" for @removed;
  print "Inst $_ (1.0 Debian:12.5/stable [amd64])\nConf $_ (1.0 Debian:12.5/stable [amd64])\n" for @packages;
  exit 0;
}
my %fetched = map { $_ => 1 } split ' ', slurp("$fake/fetched") // '';
my %on_file_source = map { $_ => 1 } split ' ', slurp("$fake/file-source") // '';
# The address of a package's file in the archive, or on the file: source, as apt names it.
sub address { $on_file_source{$_[0]} ? "file:/srv/debian/pool/main/n/$_[0]/$_[0]_1.0_amd64.deb" : "http://deb.debian.org/debian/pool/main/n/$_[0]/$_[0]_1.0_amd64.deb" }
if ($print_uris) {
  print "'" . address($_) . "' $_\_1.0_amd64.deb 784 SHA256:0\n" for grep { ($state{$_} // '') ne 'installed' && (!$fetched{$_} || $on_file_source{$_}) } @packages;
  exit 0;
}
say("Reading package lists...\nBuilding dependency tree...\nReading state information...\n");
say("The following packages will be REMOVED:\n  @removed\n") if @removed;
say(sprintf("The following NEW packages will be installed:\n  %s\n0 upgraded, %d newly installed, %d to remove and 0 not upgraded.\n", "@packages", scalar @packages, scalar @removed));
if (@removed && $no_remove) {
  print STDERR "E: Packages need to be removed but remove is disabled.\n";
  exit 100;
}
say(sprintf("Need to get %d B of archives.\nAfter this operation, 0 B of additional disk space will be used.\n", 784 * @packages));
if (-e "$fake/disk-full") {
  print STDERR "E: You don't have enough free space in /var/cache/apt/archives/.\n";
  exit 100;
}
my $failing = slurp("$fake/failing-installs") // 0;
if ($failing > 0) {
  spew("$fake/failing-installs", $failing - 1);
  my $number = 0;
  say(sprintf("Err:%d http://deb.debian.org/debian bookworm/main amd64 %s amd64 1.0\n  404  Not Found [IP: 151.101.2.132 80]\n", ++$number, $_)) for @packages;
  print STDERR "E: Failed to fetch " . address($_) . "  404  Not Found [IP: 151.101.2.132 80]\n" for @packages;
  print STDERR "E: Unable to fetch some archives, maybe run apt-get update or try with --fix-missing?\n";
  exit 100;
}
spew("$fake/fetched", "$_\n", '>>') for @packages;
my $stopped = 0;
my $note = sub { spew("$fake/apt-get-signals", "$_[0]\n", '>>') };
$SIG{TERM} = sub { $note->('TERM'); $SIG{TERM} = 'DEFAULT'; kill 'TERM', $$ };
# dpkg ARG... as one pass: in a session of its own, on a pseudo-terminal of apt-get's, its input
# apt-get's own where that is no terminal, what it writes there copied to apt-get's output; its status.
# With no-pty there (Dpkg::Use-Pty "false"), dpkg is apt-get's child as it stands, in its session
# and process group, with its input and output.
sub pass {
  spew("$fake/dpkg-passes", "@_\n", '>>');
  local $SIG{INT} = sub { $note->('INT'); $stopped = 1 };
  local $SIG{HUP} = sub { $note->('HUP') };
  local $SIG{QUIT} = sub { $note->('QUIT') };
  if (-e "$fake/no-pty") {
    my $dpkg = fork() // die "fork: $!";
    exec('dpkg', @_) or die "dpkg: $!" if $dpkg == 0;
    until (waitpid($dpkg, 0) == $dpkg) { die "waitpid: $!" unless $!{EINTR} }
    return $?;
  }
  # A pseudo-terminal: unlocked (TIOCSPTLCK), and its number (TIOCGPTN).
  open(my $master, '+<', '/dev/ptmx') or die "/dev/ptmx: $!";
  my ($unlock, $number) = (pack('i', 0), pack('i', 0));
  ioctl($master, 0x40045431, $unlock) or die "TIOCSPTLCK: $!";
  ioctl($master, 0x80045430, $number) or die "TIOCGPTN: $!";
  my $dpkg = fork() // die "fork: $!";
  if ($dpkg == 0) {
    POSIX::setsid() or die "setsid: $!";
    close $master;
    # The session's leader opens the terminal, which becomes its controlling terminal.
    open(my $slave, '+<', '/dev/pts/' . unpack('i', $number)) or die "pts: $!";
    (! -t STDIN || open(STDIN, '<&', $slave)) && open(STDOUT, '>&', $slave) && open(STDERR, '>&', $slave) or die "dup: $!";
    exec('dpkg', @_) or die "dpkg: $!";
  }
  # Until dpkg has ended and its terminal has nothing more to read: EIO once every writer is gone,
  # or nothing within a tenth of a second once dpkg has ended (a daemon it started holds the terminal).
  my $ended;
  while (1) {
    vec(my $ready = '', fileno($master), 1) = 1;
    if (select($ready, undef, undef, 0.1) > 0) {
      my $read = sysread($master, my $text, 4096);
      if ($read) { say($text); next }
      last if defined $read || !$!{EINTR};
    } elsif (defined $ended) {
      last;
    }
    $ended //= $? if waitpid($dpkg, POSIX::WNOHANG()) == $dpkg;
  }
  waitpid($dpkg, 0) == $dpkg and $ended = $? unless defined $ended;
  return $ended;
}
# Each package unpacked in a pass of its own (as apt's order does where a package's configuring or
# dpkg's argument limit parts them), then all configured. After an INT, apt begins no unpacking
# pass: what it unpacked stays unconfigured.
my @passes = ((map { ['--unpack', $_] } @packages), ['--configure', '--pending']);
my $ended = 0;
for my $i (0 .. $#passes) {
  if ($i == 1 && -e "$fake/hold-between-passes") {
    spew("$fake/between-passes", '');
    select(undef, undef, undef, 0.1) while -e "$fake/hold-between-passes";
  }
  last if $stopped && $passes[$i][0] eq '--unpack';
  $ended = pass(@{$passes[$i]});
  last if $ended != 0;
}
# apt's DPkg::Post-Invoke hooks run once dpkg is done, whether it failed or not: the shell command
# in post-invoke.
system('sh', '-c', slurp("$fake/post-invoke")) if -e "$fake/post-invoke";
print STDERR "E: Sub-process /usr/bin/dpkg returned an error code (1)\n" if $ended != 0;
print STDERR "W: Operation was interrupted before it could finish\n" if $stopped;
print STDERR "E: Write error - write (32: Broken pipe)\n" if $write_error;
exit($ended == 0 && !$write_error ? 0 : 100);
`,
  dpkg: String.raw`#!/bin/bash
for signal in INT QUIT; do trap "echo $signal >>\"\$FAKE_APT/dpkg-signals\"" $signal; done
for signal in TERM HUP; do trap "echo $signal >>\"\$FAKE_APT/dpkg-signals\"; trap - $signal; kill -s $signal \$\$" $signal; done
status=$FAKE_APT/dpkg-status
if [ "$1" = --no-act ]; then
  ! [ -e "$FAKE_APT/broken-dependencies" ]
  exit
fi
# record STATE PKG...: dpkg's state of each PKG, one line each in dpkg-status.
record() {
  local state=$1
  shift
  { awk -v named="$*" 'BEGIN { n = split(named, list, " "); for (i = 1; i <= n; i++) recorded[list[i]] = 1 } !($1 in recorded)' "$status" 2>/dev/null
    printf "%s $state\n" "$@"; } >"$status.new"
  mv "$status.new" "$status"
}
# work STEP: dpkg's work, for installing-seconds when configuring, or while hold-dpkg names STEP,
# with installing there meanwhile.
work() {
  if [ "$(cat "$FAKE_APT/hold-dpkg" 2>/dev/null)" = "$1" ]; then
    touch "$FAKE_APT/installing"
    while [ -e "$FAKE_APT/hold-dpkg" ]; do sleep 0.1; done
  elif [ "$1" = --configure ] && [ -f "$FAKE_APT/installing-seconds" ]; then
    touch "$FAKE_APT/installing"
    for ((ticks = $(cat "$FAKE_APT/installing-seconds") * 10; ticks > 0; ticks--)); do sleep 0.1; done
  fi
}
if [ "$1" = --unpack ]; then
  shift
  echo "Selecting previously unselected package $1."
  record half-installed "$@"
  echo "Unpacking $1 (1.0) ..."
  work --unpack
  record unpacked "$@"
  exit
fi
# shellcheck disable=SC2046 # package names, one word each
set -- $(awk '$2 == "unpacked" || $2 == "half-configured" { print $1 }' "$status" 2>/dev/null)
[ $# -gt 0 ] || exit 0
record half-configured "$@"
if [ -f "$FAKE_APT/daemon" ]; then
  daemon='trap "echo TERM >>\"\$FAKE_APT/daemon-signals\"" TERM; echo $$ >"$FAKE_APT/daemon-pid"; while :; do sleep 0.1; done'
  if [ "$(cat "$FAKE_APT/daemon")" = keeps-output ]; then
    setsid bash -c "$daemon" </dev/null &
  else
    setsid bash -c "$daemon" </dev/null >/dev/null 2>&1 &
  fi
fi
failed=''
for package; do
  echo "Setting up $package (1.0) ..."
  work --configure
  if [ "$(cat "$FAKE_APT/failing-postinst" 2>/dev/null)" = "$package" ]; then
    printf 'dpkg: error processing package %s (--configure):\n installed %s package post-installation script subprocess was killed by signal (Killed)\n' "$package" "$package"
    failed="$failed $package"
  else
    record installed "$package"
  fi
done
[ -z "$failed" ] && exit 0
printf 'Errors were encountered while processing:\n'
# shellcheck disable=SC2086 # package names, one word each
printf ' %s\n' $failed
exit 1
`,
  'dpkg-query': String.raw`#!/bin/bash
# -W -f=FORMAT [PKG...]: the state and name of each package of dpkg-status (of each PKG, where any
# are named), as the fields db:Status-Status and Package (or binary:Package) have them.
shift 2
awk -v named="$*" 'BEGIN { n = split(named, list, " "); for (i = 1; i <= n; i++) asked[list[i]] = 1 }
  n == 0 || ($1 in asked) { print $2, $1 }' "$FAKE_APT/dpkg-status" 2>/dev/null
exit 0
`,
  sudo: String.raw`#!/usr/bin/perl
use strict;
use warnings;
use POSIX ();
my @relayed = qw(INT TERM HUP QUIT USR1 USR2);
my $note = sub { if (open(my $file, '>>', "$ENV{FAKE_APT}/sudo-signals")) { print $file "$_[0]\n" } };
# The signals sudo relays are held until it knows whom to relay them to.
my $held = POSIX::SigSet->new(map { POSIX->can("SIG$_")->() } @relayed);
POSIX::sigprocmask(POSIX::SIG_BLOCK(), $held);
# fork, the child with each signal's default effect; SETUP runs in the child.
sub child {
  my ($setup) = @_;
  my $pid = fork() // die "fork: $!";
  return $pid if $pid;
  $SIG{$_} = 'DEFAULT' for @relayed;
  POSIX::sigprocmask(POSIX::SIG_UNBLOCK(), $held);
  $setup->();
}
sub command { exec { $ARGV[0] } @ARGV or die "sudo: $ARGV[0]: command not found\n" }
# sudo ends as the command did (STATUS, a wait status).
sub end_as {
  my ($status) = @_;
  if ($status & 127) {
    $SIG{$_} = 'DEFAULT' for @relayed;
    POSIX::sigprocmask(POSIX::SIG_UNBLOCK(), $held);
    kill $status & 127, $$;
  }
  exit($status >> 8);
}

my $tty;
if (!open($tty, '+<', '/dev/tty')) {
  # No controlling terminal: no pseudo-terminal either. The command is sudo's child, in its process
  # group, and gets each signal sudo gets.
  my $command = child(\&command);
  for my $signal (@relayed) { $SIG{$signal} = sub { $note->($signal); kill $signal, $command } }
  POSIX::sigprocmask(POSIX::SIG_UNBLOCK(), $held);
  until (waitpid($command, 0) == $command) { die "sudo: waitpid: $!" unless $!{EINTR} }
  end_as($?);
}

# A controlling terminal (use_pty): a pseudo-terminal of sudo's, a monitor, and raw mode where sudo's
# input is the terminal and sudo is in its foreground group.
open(my $master, '+<', '/dev/ptmx') or die "/dev/ptmx: $!";
my ($unlock, $number) = (pack('i', 0), pack('i', 0));
ioctl($master, 0x40045431, $unlock) or die "TIOCSPTLCK: $!";
ioctl($master, 0x80045430, $number) or die "TIOCGPTN: $!";
my $pts = '/dev/pts/' . unpack('i', $number);
my $user = POSIX::Termios->new;
$user->getattr(fileno $tty) or die "tcgetattr: $!";
# The controlling terminal's device number, as the kernel gives it (tty_nr), against the input's.
my ($tty_nr) = (split ' ', (split /\) /, do { local (@ARGV, $/) = ('/proc/self/stat'); <> })[-1])[4];
my $input_is_tty = -t STDIN && (stat STDIN)[6] == $tty_nr;
my $raw = $input_is_tty && POSIX::tcgetpgrp(fileno $tty) == getpgrp();
pipe(my $signals_in, my $signals_out) or die "pipe: $!";
pipe(my $ended_in, my $ended_out) or die "pipe: $!";
my $monitor = child(sub {
  close $_ for $signals_out, $ended_in, $master;
  POSIX::setsid() or die "setsid: $!";
  open(my $slave, '+<', $pts) or die "$pts: $!";
  $user->setattr(fileno $slave, POSIX::TCSANOW()) or die "tcsetattr: $!";
  pipe(my $go_in, my $go_out) or die "pipe: $!";
  my $command = child(sub {
    close $go_out;
    setpgrp(0, 0);
    # Once it is the terminal's foreground.
    sysread($go_in, my $byte, 1);
    open(STDIN, '<&', $slave) or die "stdin: $!" if $input_is_tty;
    command();
  });
  setpgrp($command, $command);
  POSIX::tcsetpgrp(fileno $slave, $command) or die "tcsetpgrp: $!";
  close $go_out;
  my ($status, $parent_gone);
  while (1) {
    if (waitpid($command, POSIX::WNOHANG()) == $command) { $status = $?; last }
    vec(my $ready = '', fileno($signals_in), 1) = 1;
    next unless !$parent_gone && select($ready, undef, undef, 0.1) > 0;
    if (sysread($signals_in, my $line, 64)) {
      kill $_, -$command for split /\n/, $line;
    } else {
      $parent_gone = 1;
      kill $_, -$command for qw(HUP CONT TERM);
      sleep 2;
      kill 'KILL', -$command;
    }
  }
  syswrite($ended_out, "$status\n");
  POSIX::_exit(0);
});
close $_ for $signals_in, $ended_out;
for my $signal (@relayed) {
  $SIG{$signal} = sub { $note->($signal); syswrite($signals_out, "$signal\n") };
}
if ($raw) {
  my $terminal = POSIX::Termios->new;
  $terminal->getattr(fileno $tty);
  $terminal->setlflag($terminal->getlflag & ~(POSIX::ECHO() | POSIX::ECHONL() | POSIX::ICANON() | POSIX::ISIG() | POSIX::IEXTEN()));
  $terminal->setiflag($terminal->getiflag & ~(POSIX::ICRNL() | POSIX::IXON() | POSIX::BRKINT() | POSIX::INPCK() | POSIX::ISTRIP()));
  $terminal->setcc(POSIX::VMIN(), 1);
  $terminal->setcc(POSIX::VTIME(), 0);
  $terminal->setattr(fileno $tty, POSIX::TCSADRAIN()) or die "tcsetattr: $!";
}
POSIX::sigprocmask(POSIX::SIG_UNBLOCK(), $held);
my $status;
until (defined $status) {
  vec(my $ready = '', fileno($ended_in), 1) = 1;
  vec($ready, fileno($tty), 1) = 1 if $raw;
  next unless select($ready, undef, undef, undef) > 0;
  if (vec($ready, fileno($tty), 1) && sysread($tty, my $typed, 256)) { syswrite($master, $typed) }
  $status = readline($ended_in) if vec($ready, fileno($ended_in), 1);
}
$user->setattr(fileno $tty, POSIX::TCSADRAIN()) if $raw;
waitpid($monitor, 0);
end_as($status);
`,
};

// The stand-ins, in the folder BIN, which is made.
export function installFakeApt(bin) {
  mkdirSync(bin, { recursive: true });
  for (const [name, text] of Object.entries(FAKE_APT)) {
    writeFileSync(join(bin, name), text.endsWith('\n') ? text : `${text}\n`);
    chmodSync(join(bin, name), 0o755);
  }
}
