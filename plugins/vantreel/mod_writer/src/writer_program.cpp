// The program the writer container runs under /usr/bin/perl. It copies the
// staged JAR into an anonymous file inside the loader folder, proves the
// digest of the source and of the copy, announces the copy's inode, waits
// for "commit\n" and only then gives the file its name with one linkat.
//
// Exit codes: 70 arguments or pinned objects, 71 anonymous file, 72 digest,
// copy, flush or commit line, 73 linkat, 74 flush of the folder, 75 alarm,
// 76 no sha256sum. Raw descriptors throughout (POSIX::open and syscall), so
// nothing is buffered or reopened by name.
#include <string>

#include "vantreel/mod_writer/writer.hpp"

namespace vantreel::mod_writer {

const std::string_view kModWriterProgram = R"PERL(use strict;
use warnings;
use POSIX ();

my ($SYS_fsync, $SYS_openat, $SYS_linkat) = (74, 257, 265);
my $AT_FDCWD = -100;
my $AT_SYMLINK_FOLLOW = 0x400;

# 1. Arguments.
exit 70 unless @ARGV == 5;
my ($dir_id, $src_id, $size, $sha, $name) = @ARGV;
exit 70 unless $name =~ /\A[^\/\\\x00-\x1f]+\.jar\z/i;
exit 70 unless $size =~ /\A[0-9]+\z/;

# 2. One alarm bounds everything below, the wait for the commit line too.
$SIG{ALRM} = sub { POSIX::_exit(75) };
alarm 120;

# 3. The digest program.
exit 76 unless -x "/usr/bin/sha256sum";

# 4. Effective group.
my ($egid) = split ' ', $);

# 5. The loader folder, the pinned object.
my $dir = POSIX::open("data", 0x30000);
exit 70 unless defined $dir;
my @d = POSIX::fstat($dir);
exit 70 unless @d && join(':', $d[0], $d[1], $d[4], $d[5]) eq $dir_id && $d[4] == $> && $d[5] == $egid;

# 6. The staged file.
my $src = POSIX::open("tmp/zelk-mod.jar", 0x20800);
exit 70 unless defined $src;
my @s = POSIX::fstat($src);
exit 70 unless @s && ($s[2] & 0170000) == 0100000;
exit 70 unless join(':', $s[0], $s[1], $s[4], $s[5]) eq $src_id && $s[7] == $size && ($s[2] & 0222) == 0;

sub digest_matches {
  my ($fd) = @_;
  pipe(my $r, my $w) or exit 72;
  my $pid = fork();
  exit 72 unless defined $pid;
  if ($pid == 0) {
    close $r;
    defined POSIX::dup2($fd, 0) or POSIX::_exit(72);
    defined POSIX::dup2(fileno($w), 1) or POSIX::_exit(72);
    exec { "/usr/bin/sha256sum" } "sha256sum" or POSIX::_exit(72);
  }
  close $w;
  my $line = <$r>;
  close $r;
  exit 72 unless waitpid($pid, 0) == $pid && $? == 0;
  exit 72 unless defined $line && $line eq "$sha  -\n";
  exit 72 unless defined POSIX::lseek($fd, 0, 0);
}

# 7. The source before any staging exists.
digest_matches($src);

# 8. The anonymous file inside the folder.
umask 0022;
my $here = ".";
my $tmp = syscall($SYS_openat, $dir, $here, 0x410002, 0644);
exit 71 if $tmp < 0;

# 9. Copy exactly size bytes.
my $left = $size;
while ($left > 0) {
  my $buf = '';
  my $n = POSIX::read($src, $buf, 65536);
  exit 72 unless defined $n && $n > 0 && $n <= $left;
  my $written = POSIX::write($tmp, $buf, $n);
  exit 72 unless defined $written && $written == $n;
  $left -= $n;
}

# 10. Flush and rewind the copy.
exit 72 unless syscall($SYS_fsync, $tmp) == 0 && defined POSIX::lseek($tmp, 0, 0);

# 11. The copy itself.
digest_matches($tmp);

# 12. Still anonymous, on the folder's device, of the right size.
my @t = POSIX::fstat($tmp);
exit 72 unless @t && $t[0] == $d[0] && $t[3] == 0 && $t[7] == $size;

# 13. Announce.
$| = 1;
print "ready:$t[1]\n";

# 14. Wait for the commit line.
my $line = <STDIN>;
exit 72 unless defined $line && $line eq "commit\n";

# 15. Name the file.
my $anonymous = "/proc/self/fd/$tmp";
exit 73 unless syscall($SYS_linkat, $AT_FDCWD, $anonymous, $dir, $name, $AT_SYMLINK_FOLLOW) == 0;

# 16. Flush the folder.
exit 74 unless syscall($SYS_fsync, $dir) == 0;

# 17.
exit 0;
)PERL";

std::string mod_writer_program_text() {
  std::string out;
  out.reserve(kModWriterProgram.size());
  for (std::size_t i = 0; i < kModWriterProgram.size(); ++i) {
    if (kModWriterProgram[i] == '\r' && i + 1 < kModWriterProgram.size() && kModWriterProgram[i + 1] == '\n') continue;
    out += kModWriterProgram[i];
  }
  return out;
}

}  // namespace vantreel::mod_writer
