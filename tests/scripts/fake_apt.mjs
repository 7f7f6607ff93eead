// Stand-ins for apt-get, dpkg, dpkg-query and sudo, which keep their state in the folder $FAKE_APT
// and behave, where a stop is concerned, as apt 2.6, dpkg 1.21 and sudo 1.9 of Debian 12 do.
//
// apt-get logs each call to calls.log; a lock of apt's is held, as apt-get says it (or as
// lock-refusal says), for as many calls of COMMAND as held-COMMAND says (`always`: until the file is
// gone); `install` fails as many times as failing-installs says, and else runs dpkg on its packages
// in two passes, as apt 2.6 does: `dpkg --unpack PKG...`, then `dpkg --configure --pending`, each in
// a session of its own, on a pseudo-terminal of apt-get's, each noted in dpkg-passes. While a pass
// runs, it notes INT and goes on (configuring what was unpacked, also after an INT during the
// unpacking), and once its passes are done says that it was stopped and ends with 0 all the same; it
// ignores HUP and QUIT then. Before and between the passes INT and HUP have their default effect and
// end it at once, unpacked packages unconfigured; while hold-between-passes is there, it waits
// between the two passes, with between-passes there meanwhile. A TERM ends it at once, whereupon its
// pseudo-terminal hangs up dpkg. Each signal it handles is noted in apt-get-signals.
//
// dpkg unpacks its packages (dpkg-status says they are unpacked), or configures those unpacked, for
// installing-seconds (none when the file is not there), with `installing` there meanwhile:
// dpkg-status says they are half-configured, and once done, installed; installed lists them, which
// dpkg-query reports, as it reports the state of each package of dpkg-status. With daemon there,
// configuring starts a daemon as an init script does where no systemd runs: detached, in a session
// of its own, its number in daemon-pid, each TERM it gets noted in daemon-signals (it goes on). As
// dpkg does while a maintainer script runs, it ignores INT and QUIT and ends on TERM and HUP, leaving
// them half-configured. Each signal it gets is noted in dpkg-signals.
//
// sudo runs its command as it does on Debian 12 (use_pty): under a monitor in a session of its own,
// in a process group of its own there. It relays every signal it gets (each noted in sudo-signals)
// through the monitor to that whole process group, and ends as the command did. When sudo itself
// goes away first, the monitor sends the group HUP, CONT and TERM, and KILL 2 s later.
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
spew("$fake/calls.log", "$command\n", '>>');
my $held = slurp("$fake/held-$command") // 0;
chomp $held;
if ($held eq 'always' || $held > 0) {
  spew("$fake/held-$command", $held - 1) if $held ne 'always';
  print STDERR slurp("$fake/lock-refusal") // "E: Could not get lock $fake/lock. It is held by process 1 (apt-get)\n";
  exit 100;
}
exit 0 if $command ne 'install';
my $failing = slurp("$fake/failing-installs") // 0;
if ($failing > 0) {
  spew("$fake/failing-installs", $failing - 1);
  print STDERR "E: 404 Not Found\n";
  exit 100;
}
my @packages;
while (defined(my $arg = shift @args)) {
  if ($arg eq '-o') { shift @args } elsif ($arg !~ /^-/) { push @packages, $arg }
}
my $stopped = 0;
my $note = sub { spew("$fake/apt-get-signals", "$_[0]\n", '>>') };
$SIG{TERM} = sub { $note->('TERM'); $SIG{TERM} = 'DEFAULT'; kill 'TERM', $$ };
# dpkg ARG... as one pass: in a session of its own, on a pseudo-terminal of apt-get's; its status.
sub pass {
  # A pseudo-terminal: unlocked (TIOCSPTLCK), and its number (TIOCGPTN).
  open(my $master, '+<', '/dev/ptmx') or die "/dev/ptmx: $!";
  my ($unlock, $number) = (pack('i', 0), pack('i', 0));
  ioctl($master, 0x40045431, $unlock) or die "TIOCSPTLCK: $!";
  ioctl($master, 0x80045430, $number) or die "TIOCGPTN: $!";
  spew("$fake/dpkg-passes", "@_\n", '>>');
  local $SIG{INT} = sub { $note->('INT'); $stopped = 1 };
  local $SIG{HUP} = sub { $note->('HUP') };
  local $SIG{QUIT} = sub { $note->('QUIT') };
  my $dpkg = fork() // die "fork: $!";
  if ($dpkg == 0) {
    POSIX::setsid() or die "setsid: $!";
    close $master;
    # The session's leader opens the terminal, which becomes its controlling terminal.
    open(my $slave, '+<', '/dev/pts/' . unpack('i', $number)) or die "pts: $!";
    open(STDIN, '<&', $slave) && open(STDOUT, '>&', $slave) && open(STDERR, '>&', $slave) or die "dup: $!";
    exec('dpkg', @_) or die "dpkg: $!";
  }
  # dpkg writes nothing that fills the terminal's buffer.
  waitpid($dpkg, 0);
  return $?;
}
my $status = pass('--unpack', @packages);
if ($status == 0 && -e "$fake/hold-between-passes") {
  spew("$fake/between-passes", '');
  select(undef, undef, undef, 0.1) while -e "$fake/hold-between-passes";
}
$status = pass('--configure', '--pending') if $status == 0;
print STDERR "W: Operation was interrupted before it could finish\n" if $stopped;
exit($status == 0 ? 0 : 100);
`,
  dpkg: [
    '#!/bin/bash',
    'for signal in INT QUIT; do trap "echo $signal >>\\"\\$FAKE_APT/dpkg-signals\\"" $signal; done',
    'for signal in TERM HUP; do trap "echo $signal >>\\"\\$FAKE_APT/dpkg-signals\\"; trap - $signal; kill -s $signal \\$\\$" $signal; done',
    'if [ "$1" = --unpack ]; then',
    '  shift',
    '  echo "$* unpacked" >"$FAKE_APT/dpkg-status"',
    '  exit',
    'fi',
    'read -r -a packages <"$FAKE_APT/dpkg-status"',
    'unset "packages[-1]"',
    'echo "${packages[*]} half-configured" >"$FAKE_APT/dpkg-status"',
    'if [ -f "$FAKE_APT/daemon" ]; then',
    '  setsid bash -c \'trap "echo TERM >>\\"\\$FAKE_APT/daemon-signals\\"" TERM; echo $$ >"$FAKE_APT/daemon-pid"; while :; do sleep 0.1; done\' </dev/null >/dev/null 2>&1 &',
    'fi',
    'if [ -f "$FAKE_APT/installing-seconds" ]; then',
    '  touch "$FAKE_APT/installing"',
    '  for ((ticks = $(cat "$FAKE_APT/installing-seconds") * 10; ticks > 0; ticks--)); do sleep 0.1; done',
    'fi',
    'printf "%s\\n" "${packages[@]}" >>"$FAKE_APT/installed"',
    'echo "${packages[*]} installed" >"$FAKE_APT/dpkg-status"',
  ].join('\n'),
  'dpkg-query': [
    '#!/bin/bash',
    '# -W -f=FORMAT: the state and name of each package of dpkg-status, as ${db:Status-Status} ${binary:Package} has them.',
    'if [ $# -eq 2 ]; then',
    '  read -r -a packages <"$FAKE_APT/dpkg-status" 2>/dev/null || exit 0',
    '  for pkg in "${packages[@]:0:${#packages[@]}-1}"; do echo "${packages[-1]} $pkg"; done',
    '  exit 0',
    'fi',
    'for pkg; do :; done',
    'grep -qx "$pkg" "$FAKE_APT/installed" 2>/dev/null && printf "install ok installed"',
    'exit 0',
  ].join('\n'),
  sudo: String.raw`#!/usr/bin/perl
use strict;
use warnings;
use POSIX ();
my @relayed = qw(INT TERM HUP QUIT USR1 USR2);
# What sudo relays to the monitor, and what the monitor tells of the command's end.
pipe(my $signals_in, my $signals_out) or die "pipe: $!";
pipe(my $ended_in, my $ended_out) or die "pipe: $!";
my $monitor = fork() // die "fork: $!";
if ($monitor == 0) {
  close $signals_out;
  close $ended_in;
  POSIX::setsid() or die "setsid: $!";
  my $command = fork() // die "fork: $!";
  if ($command == 0) {
    setpgrp(0, 0);
    exec { $ARGV[0] } @ARGV or die "sudo: $ARGV[0]: command not found\n";
  }
  setpgrp($command, $command);
  my ($status, $parent_gone);
  while (1) {
    if (waitpid($command, POSIX::WNOHANG()) == $command) { $status = $?; last }
    vec(my $ready = '', fileno($signals_in), 1) = 1;
    next unless !$parent_gone && select($ready, undef, undef, 0.1) > 0;
    if (sysread($signals_in, my $line, 64)) {
      kill $_, -$command for split /\n/, $line;
    } else {
      # sudo has gone: its command goes too.
      $parent_gone = 1;
      kill $_, -$command for qw(HUP CONT TERM);
      sleep 2;
      kill 'KILL', -$command;
    }
  }
  syswrite($ended_out, "$status\n");
  POSIX::_exit(0);
}
close $signals_in;
close $ended_out;
for my $signal (@relayed) {
  $SIG{$signal} = sub {
    if (open(my $file, '>>', "$ENV{FAKE_APT}/sudo-signals")) { print $file "$signal\n" }
    syswrite($signals_out, "$signal\n");
  };
}
my $status;
until (defined($status = readline($ended_in))) { die "sudo: monitor: $!" unless $!{EINTR} }
waitpid($monitor, 0);
if ($status & 127) {
  $SIG{$_} = 'DEFAULT' for @relayed;
  kill $status & 127, $$;
}
exit($status >> 8);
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
