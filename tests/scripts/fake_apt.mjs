// Stand-ins for apt-get, dpkg, dpkg-query and sudo, which keep their state in the folder $FAKE_APT
// and behave, where a stop is concerned, as apt 2.6, dpkg 1.21 and sudo 1.9 of Debian 12 do.
//
// apt-get logs each call to calls.log; a lock of apt's is held, as apt-get says it (or as
// lock-refusal says), for as many calls of COMMAND as held-COMMAND says (`always`: until the file is
// gone); `install` fails as many times as failing-installs says, and else runs dpkg on its packages.
// As apt 2.6 does, it runs dpkg in a session of its own, on a pseudo-terminal of apt-get's, and
// while dpkg runs it notes INT and stops once dpkg has ended (saying so, and ending with 0 all the
// same), ignores HUP and QUIT, and ends at once on TERM: its pseudo-terminal then hangs up dpkg.
// Each of these signals is noted in apt-get-signals.
//
// dpkg works on its packages for installing-seconds (none when the file is not there), with
// `installing` there meanwhile: dpkg-status says they are half-configured, and once done, installed;
// installed lists them, which dpkg-query reports. As dpkg does while a maintainer script runs, it
// ignores INT and QUIT and ends on TERM and HUP, leaving them half-configured. Each signal it gets
// is noted in dpkg-signals.
//
// sudo runs its command as it does without a terminal, in its own process group, relays every
// signal it gets to it (each noted in sudo-signals), and ends as the command did.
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
  open(STDIN, '<&', $slave) && open(STDOUT, '>&', $slave) && open(STDERR, '>&', $slave) or die "dup: $!";
  exec('dpkg', '--configure', @packages) or die "dpkg: $!";
}
my $stopped = 0;
my $note = sub { spew("$fake/apt-get-signals", "$_[0]\n", '>>') };
$SIG{INT} = sub { $note->('INT'); $stopped = 1 };
$SIG{HUP} = sub { $note->('HUP') };
$SIG{QUIT} = sub { $note->('QUIT') };
$SIG{TERM} = sub { $note->('TERM'); $SIG{TERM} = 'DEFAULT'; kill 'TERM', $$ };
# dpkg writes nothing that fills the terminal's buffer.
waitpid($dpkg, 0);
my $status = $?;
print STDERR "W: Operation was interrupted before it could finish\n" if $stopped;
exit($status == 0 ? 0 : 100);
`,
  dpkg: [
    '#!/bin/bash',
    'shift',
    'for signal in INT QUIT; do trap "echo $signal >>\\"\\$FAKE_APT/dpkg-signals\\"" $signal; done',
    'for signal in TERM HUP; do trap "echo $signal >>\\"\\$FAKE_APT/dpkg-signals\\"; trap - $signal; kill -s $signal \\$\\$" $signal; done',
    'echo "$* half-configured" >"$FAKE_APT/dpkg-status"',
    'if [ -f "$FAKE_APT/installing-seconds" ]; then',
    '  touch "$FAKE_APT/installing"',
    '  for ((ticks = $(cat "$FAKE_APT/installing-seconds") * 10; ticks > 0; ticks--)); do sleep 0.1; done',
    'fi',
    'printf "%s\\n" "$@" >>"$FAKE_APT/installed"',
    'echo "$* installed" >"$FAKE_APT/dpkg-status"',
  ].join('\n'),
  'dpkg-query': '#!/bin/sh\nfor pkg; do :; done\ngrep -qx "$pkg" "$FAKE_APT/installed" 2>/dev/null && printf "install ok installed"\nexit 0\n',
  sudo: String.raw`#!/usr/bin/perl
use strict;
use warnings;
my @relayed = qw(INT TERM HUP QUIT USR1 USR2);
my $command;
for my $signal (@relayed) {
  $SIG{$signal} = sub {
    if (open(my $file, '>>', "$ENV{FAKE_APT}/sudo-signals")) { print $file "$signal\n" }
    kill $signal, $command if $command;
  };
}
$command = fork() // die "fork: $!";
if ($command == 0) {
  $SIG{$_} = 'DEFAULT' for @relayed;
  exec { $ARGV[0] } @ARGV or die "sudo: $ARGV[0]: command not found\n";
}
waitpid($command, 0);
my $status = $?;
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
