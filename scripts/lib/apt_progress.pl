#!/usr/bin/perl
# apt_progress.pl FILE FD: shows, on the descriptor FD, what the apt-get that writes FILE (its standard
# output, with APT::Status-Fd=1) says it will do and how far it has got, as it goes (scripts/lib/apt.sh).
# What apt works out before it starts is shown as apt says it: the packages it installs or upgrades
# and how much it downloads. Its progress comes from the lines of APT::Status-Fd, which apt 2.6 writes
# as `dlstatus:ITEM:PERCENT:MESSAGE` while it downloads and `pmstatus:PACKAGE:PERCENT:MESSAGE` while
# dpkg unpacks and sets up, found wherever a line holds one: apt writes them between pieces of dpkg's
# output, which may end without a newline. On a terminal, the progress is one line, rewritten as it
# goes and cleared at the end; elsewhere (a log, a pipe), a plain line at most every
# plain_seconds, and one for each package set up. SIGUSR1 says that apt-get has ended: what is left
# of FILE is shown, and it ends. TERM or HUP (a stop) ends it at once. A write that fails ends nothing.
use strict;
use warnings;
my ($file, $fd) = @ARGV;
my $plain_seconds = 5;
open(my $in, '<', $file) or die "$file: $!\n";
open(my $out, '>&=', $fd) or die "descriptor $fd: $!\n";
$SIG{PIPE} = 'IGNORE';
my ($ending, $stopped) = (0, 0);
$SIG{USR1} = sub { $ending = 1 };
$SIG{TERM} = $SIG{HUP} = sub { $stopped = 1 };
my $terminal = -t $out;
# The terminal's width (TIOCGWINSZ): a longer line would wrap, and \r would not rewrite it whole.
my $width = 80;
my $size = "\0" x 8;
$width = (unpack('S2', $size))[1] || $width if $terminal && ioctl($out, 0x5413, $size);
my ($state, $drawn, $drawn_at, $shown, $shown_at, $in_plan, $buffer) = ('', '', 0, '', 0, 0, '');

sub put { syswrite($out, $_[0]) }
# A line of its own; on a terminal, in place of the progress line, which the next draw puts back.
sub line {
  put(($terminal ? "\r\e[K" : '') . "$_[0]\n");
  $drawn = '';
}
# Again each second as well, in case another part's output has taken the line meanwhile.
sub draw {
  return if $state eq '' || ($state eq $drawn && time - $drawn_at < 1);
  put("\r\e[K" . substr($state, 0, $width - 1));
  ($drawn, $drawn_at) = ($state, time);
}
sub read_line {
  my ($text) = @_;
  if ($text =~ /(?:dl|pm)status:.*?:(\d+(?:\.\d+)?):(.*)$/) {
    my ($percent, $message) = (int($1), $2);
    $state = "apt-get: $percent% $message";
    if (!$terminal && $text =~ /pmstatus:/ && $message =~ /^Installed /) {
      line($state);
      ($shown, $shown_at) = ($state, time);
    }
  } elsif ($text =~ /^The following (?:NEW packages will be installed|packages will be upgraded):$/) {
    line($text);
    $in_plan = 1;
  } elsif ($in_plan && $text =~ /^  /) {
    line($text);
  } else {
    $in_plan = 0;
    line($text) if $text =~ /^Need to get /;
  }
}

until ($stopped) {
  my $ended = $ending;
  my $got = sysread($in, my $chunk, 65536);
  if ($got) {
    $buffer .= $chunk;
    read_line($1) while $buffer =~ s/^([^\n]*)\n//;
  }
  if ($terminal) {
    draw();
  } elsif ($state ne $shown && time - $shown_at >= $plain_seconds) {
    line($state);
    ($shown, $shown_at) = ($state, time);
  }
  next if $got;
  last if $ended;
  select(undef, undef, undef, 0.2);
}
put("\r\e[K") if $terminal && $drawn ne '';
