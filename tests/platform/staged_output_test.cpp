// The staged output both programs write through: an earlier file stays as
// it was until the new one is whole; links are followed, devices and FIFOs
// written in place, permission bits kept, long names kept within the name
// limit; temporary files of a writer that is gone are removed and nothing
// else; signals remove the temporary files and end the process with
// 128 + the signal, as an output's write into a pipe without reader does;
// descriptors (standard output) are written in place.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/staged_output.h"
#include "support/child_process.h"
#include "support/device_node.h"
#include "support/scratch_dir.h"

namespace {

namespace fs = std::filesystem;
using plat::StagedOutput;

std::string Read(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

void Put(const std::string& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

// The names in a folder.
std::set<std::string> Names(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

mode_t Mode(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
  return st.st_mode;
}

bool WriteAll(StagedOutput& out, const std::string& bytes) { return out.Write(bytes.data(), bytes.size()); }

TEST(StagedOutput, EarlierFileStaysUntilTheNewOneIsMovedIntoPlace) {
  ScratchDir dir;
  const std::string name = dir.sub("out.wav");
  for (bool publish : {true, false}) {
    SCOPED_TRACE(publish ? "published" : "dropped");
    Put(name, "earlier");
    {
      StagedOutput out;
      ASSERT_TRUE(out.Create(name)) << out.problem();
      EXPECT_FALSE(out.inPlace());
      ASSERT_TRUE(WriteAll(out, "the new file"));
      ASSERT_TRUE(out.Finish());
      EXPECT_EQ(Read(name), "earlier");
      EXPECT_EQ(Names(dir.path()).size(), 2u);  // the earlier file and the staged one
      if (publish) {
        ASSERT_TRUE(out.Publish()) << out.problem();
      }
    }
    EXPECT_EQ(Read(name), publish ? "the new file" : "earlier");
    EXPECT_EQ(Names(dir.path()), std::set<std::string>{"out.wav"});
  }
}

// Syncing what was written so far, from another thread while the owner
// writes, neither hands over what the C library still buffers (the writes
// must fail where they would without it) nor publishes anything: the staged
// file holds what was flushed, and the earlier file stays until Publish.
TEST(StagedOutput, SyncWrittenLeavesBufferedBytesAndTheEarlierFile) {
  ScratchDir dir;
  const std::string name = dir.sub("out.wav");
  Put(name, "earlier");
  StagedOutput out;
  plat::StagedOutputOptions options;
  options.bufferBytes = 4096;
  ASSERT_TRUE(out.Create(name, options)) << out.problem();
  ASSERT_TRUE(WriteAll(out, "flushed "));
  ASSERT_TRUE(out.Flush(false));
  ASSERT_TRUE(WriteAll(out, "buffered"));
  int error = -1;
  std::thread syncer([&] { error = out.SyncWritten(); });
  syncer.join();
  EXPECT_EQ(error, 0);
  std::string staged;
  for (const std::string& n : Names(dir.path()))
    if (n != "out.wav") staged = dir.sub(n);
  ASSERT_FALSE(staged.empty());
  EXPECT_EQ(Read(staged), "flushed ");
  EXPECT_EQ(Read(name), "earlier");
  ASSERT_TRUE(out.Finish());
  ASSERT_TRUE(out.Publish()) << out.problem();
  EXPECT_EQ(Read(name), "flushed buffered");
  // In place there is nothing to sync.
  StagedOutput device;
  ASSERT_TRUE(device.Create("/dev/null")) << device.problem();
  EXPECT_EQ(device.SyncWritten(), 0);
}

// Moving into place only where no file of the name exists; trading places
// with an earlier file, which keeps a temporary name until it is removed.
TEST(StagedOutput, PublishingVariants) {
  ScratchDir dir;
  const std::string name = dir.sub("side.bin");
  for (bool earlier : {false, true}) {
    SCOPED_TRACE(earlier ? "earlier file" : "no earlier file");
    fs::remove(name);
    if (earlier) Put(name, "earlier");
    StagedOutput out;
    ASSERT_TRUE(out.Create(name));
    ASSERT_TRUE(WriteAll(out, "new") && out.Finish());
    bool placed = false;
    ASSERT_TRUE(out.PublishUnlessPresent(placed)) << out.problem();
    EXPECT_EQ(placed, !earlier);
    EXPECT_EQ(Read(name), earlier ? "earlier" : "new");
    EXPECT_EQ(Names(dir.path()), std::set<std::string>{"side.bin"});
  }
  Put(name, "earlier");
  StagedOutput out;
  ASSERT_TRUE(out.Create(name));
  ASSERT_TRUE(WriteAll(out, "new") && out.Finish(false));
  std::string traded;
  ASSERT_TRUE(out.PublishKeepingEarlier(traded)) << out.problem();
  EXPECT_EQ(Read(name), "new");
  ASSERT_FALSE(traded.empty());
  EXPECT_EQ(Read(traded), "earlier");
  plat::EarlierFileRemoval removal;
  removal.Start({traded}, true);
  EXPECT_TRUE(removal.Wait()) << removal.problem();
  EXPECT_EQ(Names(dir.path()), std::set<std::string>{"side.bin"});
}

// How moves of files fail in a test: the first move to one name, every
// move after the first that touches another (its putting back), and every
// trade of places (a file system without it).
struct MoveFaults {
  std::string refused;
  std::string unmovable;
  int movesOfUnmovable = 0;
  bool noTrade = false;
} gMoveFaults;

int FaultyRename(const char* from, const char* to, unsigned flags) {
  MoveFaults& f = gMoveFaults;
  if (f.noTrade && (flags & RENAME_EXCHANGE) != 0) {
    errno = EINVAL;
    return -1;
  }
  if (f.refused == to) {
    f.refused.clear();
    errno = EIO;
    return -1;
  }
  if (!f.unmovable.empty() && (f.unmovable == from || f.unmovable == to) && ++f.movesOfUnmovable > 1) {
    errno = EIO;
    return -1;
  }
  return renameat2(AT_FDCWD, from, AT_FDCWD, to, flags);
}

// A set of files placed together: "rec" (whose earlier file goes aside
// first), "a", "b", "rec" again and "c"; "rec" and "a" have earlier files.
// Placed whole, every name has its new file and the earlier ones are
// removed; when a move fails, the ones made go back, every earlier file is
// at its name again (the very file) and nothing else is left. A file that
// cannot be put back is named in the problem as well.
TEST(StagedOutput, SetIsPlacedWholeOrPutBack) {
  struct Case {
    const char* what;
    const char* refused;    // "": every move is made
    const char* unmovable;  // a file whose putting back fails
    bool noTrade;
  } cases[] = {
      {"placed whole", "", "", false},
      {"placed whole without trading places", "", "", true},
      {"a refused", "a", "", false},
      {"rec refused", "rec", "", false},
      {"c refused", "c", "", false},
      {"c refused without trading places", "c", "", true},
      {"c refused, a cannot go back", "c", "a", false},
  };
  const plat::RenameCall plain = plat::SetRenameCall(FaultyRename);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    Put(dir.sub("rec"), "earlier rec");
    Put(dir.sub("a"), "earlier a");
    auto inode = [](const std::string& path) {
      struct stat st {};
      return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
    };
    const ino_t earlierRec = inode(dir.sub("rec")), earlierA = inode(dir.sub("a"));
    {
      StagedOutput rec, a, b, cc;
      for (auto [file, name] : {std::pair{&rec, "rec"}, {&a, "a"}, {&b, "b"}, {&cc, "c"}}) {
        ASSERT_TRUE(file->Create(dir.sub(name)) && WriteAll(*file, std::string("new ") + name) && file->Finish());
      }
      gMoveFaults = {*c.refused ? dir.sub(c.refused) : "", *c.unmovable ? dir.sub(c.unmovable) : "", 0, c.noTrade};
      plat::StagedSet set;
      bool placed = false;
      const bool whole = set.MoveEarlierAside(rec) && set.Replace(a) && set.Replace(b) && set.Replace(rec) &&
                         set.PlaceUnlessPresent(cc, placed);
      if (!*c.refused) {
        ASSERT_TRUE(whole) << set.problem();
        EXPECT_TRUE(placed);
        plat::EarlierFileRemoval removal;
        set.Commit(removal, false);
        EXPECT_TRUE(removal.Wait()) << removal.problem();
        EXPECT_EQ(Names(dir.path()), (std::set<std::string>{"a", "b", "c", "rec"}));
        for (const char* name : {"a", "b", "c", "rec"}) EXPECT_EQ(Read(dir.sub(name)), std::string("new ") + name);
        continue;
      }
      ASSERT_FALSE(whole);
      EXPECT_EQ(set.problem(), "Cannot move " + dir.sub(c.refused) + " into place: Input/output error");
      EXPECT_EQ(set.Undo(), !*c.unmovable);
      if (*c.unmovable) {
        EXPECT_NE(set.problem().find("; Cannot put back the earlier " + dir.sub(c.unmovable) + ": "),
                  std::string::npos)
            << set.problem();
        continue;
      }
    }
    EXPECT_EQ(Names(dir.path()), (std::set<std::string>{"a", "rec"}));
    EXPECT_EQ(Read(dir.sub("rec")), "earlier rec");
    EXPECT_EQ(Read(dir.sub("a")), "earlier a");
    EXPECT_EQ(inode(dir.sub("rec")), earlierRec);
    EXPECT_EQ(inode(dir.sub("a")), earlierA);
  }
  plat::SetRenameCall(plain);
}

// An earlier file's permission bits go over to the new one; a new name
// gets what the umask leaves.
TEST(StagedOutput, PermissionBitsOfAnEarlierFileAreKept) {
  ScratchDir dir;
  const mode_t mask = umask(022);
  for (mode_t mode : {0600, 0640, 0751, 0444}) {
    SCOPED_TRACE(mode);
    const std::string name = dir.sub("kept" + std::to_string(mode));
    Put(name, "earlier");
    ASSERT_EQ(chmod(name.c_str(), mode), 0);
    StagedOutput out;
    ASSERT_TRUE(out.Create(name));
    ASSERT_TRUE(WriteAll(out, "new") && out.Finish() && out.Publish());
    EXPECT_EQ(Mode(name) & 07777, mode);
    EXPECT_EQ(Read(name), "new");
  }
  StagedOutput fresh;
  ASSERT_TRUE(fresh.Create(dir.sub("fresh")));
  ASSERT_TRUE(fresh.Finish() && fresh.Publish());
  EXPECT_EQ(Mode(dir.sub("fresh")) & 07777, mode_t(0644));
  umask(mask);
}

// A link is followed to its target, which is replaced; the link stays.
// Relative links count from the link's folder; a link to nothing makes
// its target.
TEST(StagedOutput, SymbolicLinksAreFollowed) {
  ScratchDir dir;
  fs::create_directory(dir.sub("music"));
  fs::create_directory(dir.sub("links"));
  Put(dir.sub("music/song.wav"), "earlier");
  struct Case {
    const char* link;
    const char* to;
    const char* target;
  } cases[] = {
      {"links/absolute.wav", nullptr, "music/song.wav"},
      {"links/relative.wav", "../music/song.wav", "music/song.wav"},
      {"links/chain.wav", "relative.wav", "music/song.wav"},
      {"links/dangling.wav", "../music/new.wav", "music/new.wav"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.link);
    const std::string link = dir.sub(c.link);
    fs::create_symlink(c.to ? std::string(c.to) : dir.sub(c.target), link);
    const std::string content = std::string("written through ") + c.link;
    StagedOutput out;
    ASSERT_TRUE(out.Create(link)) << out.problem();
    ASSERT_TRUE(WriteAll(out, content) && out.Finish() && out.Publish()) << out.problem();
    EXPECT_TRUE(S_ISLNK(Mode(link)));
    EXPECT_TRUE(S_ISREG(Mode(dir.sub(c.target))));
    EXPECT_EQ(Read(dir.sub(c.target)), content);
  }
  EXPECT_EQ(Names(dir.sub("music")), (std::set<std::string>{"song.wav", "new.wav"}));
  EXPECT_EQ(Names(dir.sub("links")).size(), 4u);
  // A loop of links fails and names the file.
  fs::create_symlink("loop-b", dir.sub("loop-a"));
  fs::create_symlink("loop-a", dir.sub("loop-b"));
  StagedOutput loop;
  EXPECT_FALSE(loop.Create(dir.sub("loop-a")));
  EXPECT_NE(loop.problem().find("Cannot create " + dir.sub("loop-a")), std::string::npos) << loop.problem();
}

// A link is followed only where the kernel's protected-symlinks rule would
// follow it: the link is the follower's, or its folder is not both sticky
// and writable by all, or the folder's owner owns the link. Elsewhere (a
// link that another user put in /tmp) the output is refused with a message
// naming the link, and the file it leads to stays as it was. Links of
// other users need root to make (as CI runs); where the kernel applies the
// rule itself, it must agree.
TEST(StagedOutput, LinksAreFollowedOnlyWhereTheKernelWouldFollowThem) {
  if (geteuid() != 0) GTEST_SKIP() << "giving links to another user needs root";
  const uid_t me = geteuid(), other = 12345, third = 23456;
  std::ifstream sysctl("/proc/sys/fs/protected_symlinks");
  int kernelRule = 0;
  sysctl >> kernelRule;
  struct Case {
    const char* name;
    uid_t linkOwner;
    mode_t folderMode;
    uid_t folderOwner;
    bool followed;
  } cases[] = {
      {"own link, folder sticky and open to all, of another user", me, 01777, other, true},
      {"another user's link, folder sticky and open to all, ours", other, 01777, me, false},
      {"another user's link, folder sticky and open to all, of a third user", other, 01777, third, false},
      {"link of the owner of the folder sticky and open to all", other, 01777, other, true},
      {"another user's link, folder open to all but not sticky", other, 0777, me, true},
      {"another user's link, folder sticky, writable by its owner only", other, 01755, me, true},
      {"another user's link, folder sticky, writable by the group", other, 01775, me, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    const std::string folder = dir.sub("shared");
    const std::string victim = dir.sub("mine.wav");
    const std::string link = folder + "/out.wav";
    Put(victim, "the user's own file");
    fs::create_directory(folder);
    ASSERT_EQ(chown(folder.c_str(), c.folderOwner, c.folderOwner), 0);
    ASSERT_EQ(chmod(folder.c_str(), c.folderMode), 0);
    fs::create_symlink(victim, link);
    ASSERT_EQ(lchown(link.c_str(), c.linkOwner, c.linkOwner), 0);

    std::string target;
    errno = 0;
    EXPECT_EQ(plat::FollowLinks(link, target), c.followed);
    EXPECT_EQ(target, c.followed ? victim : link);
    if (!c.followed) {
      EXPECT_EQ(errno, EACCES);
    }
    if (kernelRule == 1) {
      const int fd = open(link.c_str(), O_RDONLY | O_CLOEXEC);
      EXPECT_EQ(fd >= 0, c.followed) << "the kernel decides otherwise";
      if (fd >= 0) close(fd);
    }

    StagedOutput out;
    const bool created = out.Create(link);
    EXPECT_EQ(created, c.followed) << out.problem();
    if (created) {
      ASSERT_TRUE(WriteAll(out, "new") && out.Finish() && out.Publish()) << out.problem();
      EXPECT_EQ(Read(victim), "new");
    } else {
      EXPECT_NE(out.problem().find("Cannot create " + link + ": not following the symbolic link " + link),
                std::string::npos)
          << out.problem();
      EXPECT_EQ(Read(victim), "the user's own file");
    }
    EXPECT_TRUE(S_ISLNK(Mode(link)));
    EXPECT_EQ(Names(folder), std::set<std::string>{"out.wav"});
    EXPECT_EQ(Names(dir.path()), (std::set<std::string>{"mine.wav", "shared"}));
  }

  // A link of ours that leads to another user's link in such a folder: the
  // second one is refused, and named.
  ScratchDir dir;
  const std::string folder = dir.sub("shared");
  Put(dir.sub("mine.wav"), "the user's own file");
  fs::create_directory(folder);
  ASSERT_EQ(chmod(folder.c_str(), 01777), 0);
  fs::create_symlink(dir.sub("mine.wav"), folder + "/out.wav");
  ASSERT_EQ(lchown((folder + "/out.wav").c_str(), other, other), 0);
  fs::create_symlink("shared/out.wav", dir.sub("first.wav"));
  StagedOutput out;
  EXPECT_FALSE(out.Create(dir.sub("first.wav")));
  EXPECT_NE(out.problem().find("not following the symbolic link " + folder + "/out.wav"), std::string::npos)
      << out.problem();
  EXPECT_EQ(Read(dir.sub("mine.wav")), "the user's own file");
}

// A device or FIFO is written where it is; moving a file over it would
// replace it. A folder is refused. (The device nodes are made in the test's
// folder where the test may make them.)
TEST(StagedOutput, DevicesAndFifosAreWrittenInPlace) {
  ScratchDir dir;
  const std::string null = dir.sub("null"), full = dir.sub("full");
  if (testdevice::MakeNull(null) && testdevice::MakeFull(full)) {
    {
      StagedOutput out;
      ASSERT_TRUE(out.Create(null)) << out.problem();
      EXPECT_TRUE(out.inPlace());
      ASSERT_TRUE(WriteAll(out, "gone") && out.Finish() && out.Publish()) << out.problem();
      EXPECT_TRUE(S_ISCHR(Mode(null)));
    }
    // The full device takes nothing: the write fails and says so.
    StagedOutput out;
    ASSERT_TRUE(out.Create(full));
    const bool written = WriteAll(out, std::string(100000, 'x')) && out.Flush();
    EXPECT_FALSE(written);
    EXPECT_NE(out.problem().find("Cannot write " + full + ": No space left on device"), std::string::npos)
        << out.problem();
    out.Drop();
    EXPECT_TRUE(S_ISCHR(Mode(full)));
    fs::remove(null);
    fs::remove(full);
  }
  const std::string fifo = dir.sub("pipe.wav");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // The reader opens first (so the writer's open does not wait) and reads
  // until the writer has closed, or has finished without using the FIFO.
  const int fd = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  const std::string content(300000, 'k');
  std::atomic<bool> done{false};
  bool inPlace = false, written = false;
  std::thread writer([&] {
    StagedOutput out;
    if (out.Create(fifo)) {
      inPlace = out.inPlace();
      written = WriteAll(out, content) && out.Finish() && out.Publish();
    }
    done = true;
  });
  std::string received;
  for (;;) {
    const bool finished = done;
    pollfd p{fd, POLLIN, 0};
    poll(&p, 1, 50);
    char buf[65536];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) received.append(buf, size_t(n));
    if (((p.revents & POLLHUP) && n == 0) || finished) break;
  }
  writer.join();
  close(fd);
  EXPECT_TRUE(inPlace);
  EXPECT_TRUE(written);
  EXPECT_EQ(received.size(), content.size());
  EXPECT_TRUE(received == content);
  EXPECT_TRUE(S_ISFIFO(Mode(fifo)));
  EXPECT_EQ(Names(dir.path()), std::set<std::string>{"pipe.wav"});

  fs::create_directory(dir.sub("folder.wav"));
  StagedOutput folder;
  EXPECT_FALSE(folder.Create(dir.sub("folder.wav")));
  EXPECT_NE(folder.problem().find("Is a directory"), std::string::npos) << folder.problem();
}

// An open descriptor is written where it is (standard output): nothing is
// made in any folder, the descriptor stays open, and what was written can be
// written over only on a regular file that is not opened for appending.
TEST(StagedOutput, DescriptorsAreWrittenInPlace) {
  ScratchDir dir;
  const std::string file = dir.sub("sent.wav");
  struct Case {
    const char* what;
    int flags;  // for the file (0: a pipe)
    bool rewritable;
  } cases[] = {
      {"a file", O_WRONLY | O_CREAT | O_TRUNC, true},
      {"a file opened for appending", O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, false},
      {"a pipe", 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    int fds[2] = {-1, -1};
    if (c.flags != 0) {
      fds[1] = open(file.c_str(), c.flags | O_CLOEXEC, 0644);
    } else {
      ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    }
    ASSERT_GE(fds[1], 0);
    ASSERT_EQ(write(fds[1], "ab", 2), 2);
    const std::set<std::string> before = Names(dir.path());
    StagedOutput out;
    ASSERT_TRUE(out.CreateOnDescriptor(fds[1], "standard output")) << out.problem();
    EXPECT_TRUE(out.inPlace());
    EXPECT_EQ(out.rewritable(), c.rewritable);
    ASSERT_TRUE(WriteAll(out, "cdef"));
    if (out.rewritable()) {
      EXPECT_EQ(out.Tell(), 6);
      ASSERT_TRUE(out.Seek(2) && WriteAll(out, "C") && out.Seek(6)) << out.problem();
    }
    ASSERT_TRUE(out.Finish() && out.Publish()) << out.problem();
    EXPECT_EQ(Names(dir.path()), before);
    // The descriptor is still the caller's.
    EXPECT_EQ(write(fds[1], "g", 1), 1);
    close(fds[1]);
    std::string got;
    if (c.flags != 0) {
      got = Read(file);
      fs::remove(file);
    } else {
      char buf[16];
      const ssize_t n = read(fds[0], buf, sizeof buf);
      got.assign(buf, size_t(std::max<ssize_t>(n, 0)));
      close(fds[0]);
    }
    EXPECT_EQ(got, c.rewritable ? "abCdefg" : "abcdefg");
  }
  StagedOutput closed;
  EXPECT_FALSE(closed.CreateOnDescriptor(-1, "standard output"));
  EXPECT_NE(closed.problem().find("Cannot create standard output: Bad file descriptor"), std::string::npos)
      << closed.problem();
}

// Names at and near the folder's length limit: the temporary name stays
// within it, two long names that differ only at their end get different
// temporary names, and the file lands under its own name.
TEST(StagedOutput, NamesAtTheLengthLimitWork) {
  ScratchDir dir;
  const size_t limit = size_t(pathconf(dir.path().c_str(), _PC_NAME_MAX));
  ASSERT_GE(limit, 32u);
  std::set<std::string> stems;
  for (size_t length : {limit, limit - 1, limit - 15, limit - 16, limit - 17, size_t(10)}) {
    for (char last : {'a', 'b'}) {
      const std::string leaf = std::string(length - 1, 'n') + last;
      SCOPED_TRACE(testing::Message() << length << " " << last);
      const std::string name = dir.sub(leaf);
      const std::string stem = plat::TemporaryStem(name);
      EXPECT_LE(stem.size() - dir.path().size() - 1 + 6, limit);
      EXPECT_TRUE(stems.insert(stem).second);
      StagedOutput out;
      ASSERT_TRUE(out.Create(name)) << out.problem();
      ASSERT_TRUE(WriteAll(out, leaf) && out.Finish() && out.Publish()) << out.problem();
      EXPECT_EQ(Read(name), leaf);
    }
  }
  // A multi-byte character is not cut in two (one byte in front puts every
  // character's second byte at an even position).
  for (const std::string& start : {std::string("x"), std::string()}) {
    std::string wide = start;
    while (wide.size() + 2 <= limit) wide += "\xc3\xa9";
    const std::string kept = plat::TemporaryStem(dir.sub(wide)).substr(dir.path().size() + 1);
    const size_t cut = kept.find('~');
    ASSERT_NE(cut, std::string::npos);
    ASSERT_GT(cut, start.size());
    EXPECT_EQ(kept.compare(0, cut, wide, 0, cut), 0);
    EXPECT_EQ(kept[cut - 1], '\xa9') << cut;
  }
}

// Temporary files of a name whose writer is gone are removed; a living
// writer's, other names', and anything that only looks like one are kept.
TEST(StagedOutput, OnlyAbandonedTemporariesAreRemoved) {
  ScratchDir dir;
  const std::string name = dir.sub("out.kest");
  const std::string stem = plat::TemporaryStem(name).substr(dir.path().size() + 1);
  const std::string otherStem = plat::TemporaryStem(dir.sub("other.kest")).substr(dir.path().size() + 1);
  // A staged output of the same name that is being written (made first:
  // making one removes what is abandoned).
  StagedOutput writing;
  ASSERT_TRUE(writing.Create(dir.sub("out.kest")));
  const std::string abandoned[] = {stem + "abc123", stem + "ZZZZZZ"};
  for (const std::string& a : abandoned) Put(dir.sub(a), "left by a killed run");
  const std::string kept[] = {
      stem + "abc12",     // too short
      stem + "abc1234",   // too long
      stem + "abc-12",    // not a letter or digit
      otherStem + "abc123",
      "out.kest",
      "out.kest.tmp-abc123",
  };
  for (const std::string& k : kept) Put(dir.sub(k), "kept");
  fs::create_directory(dir.sub(stem + "folder"));
  fs::create_symlink(dir.sub("out.kest"), dir.sub(stem + "linked"));
  // A living writer: its file's lock is held.
  const std::string living = dir.sub(stem + "living");
  Put(living, "being written");
  const int fd = open(living.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(flock(fd, LOCK_EX), 0);
  const std::set<std::string> before = Names(dir.path());

  EXPECT_EQ(plat::RemoveAbandonedTemporaries(name), 2);
  std::set<std::string> expected = before;
  for (const std::string& a : abandoned) expected.erase(a);
  EXPECT_EQ(Names(dir.path()), expected);
  close(fd);
  // Once its writer is gone, the living one's file goes too.
  EXPECT_EQ(plat::RemoveAbandonedTemporaries(name), 1);
  EXPECT_FALSE(fs::exists(living));
  EXPECT_TRUE(writing.Finish() && writing.Publish());
}

// Runs `body` in a child process with the signal cleanup installed and
// returns its exit code.
template <typename Body>
int InChild(Body body) {
  const pid_t pid = fork();
  if (pid == 0) {
    plat::InstallSignalCleanup();
    body();
    _exit(0);
  }
  return testchild::WaitExit(pid);
}

// A signal removes every temporary file and the names given for it, keeps
// earlier files, and ends the process with 128 + the signal.
TEST(StagedOutput, SignalsRemoveTemporaryFiles) {
  ScratchDir dir;
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) {
    SCOPED_TRACE(sig);
    Put(dir.sub("out.wav"), "earlier");
    Put(dir.sub("lock"), "");
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t pid = fork();
    if (pid == 0) {
      plat::InstallSignalCleanup();
      StagedOutput a, b;
      const bool made = a.Create(dir.sub("out.wav")) && b.Create(dir.sub("new.bin")) &&
                        plat::RemoveOnSignal(dir.sub("lock")) && WriteAll(a, "partial") && a.Flush();
      if (write(ready[1], made ? "y" : "n", 1) != 1 || !made) _exit(3);
      for (;;) pause();
    }
    char made = 'n';
    ASSERT_EQ(read(ready[0], &made, 1), 1);
    close(ready[0]);
    close(ready[1]);
    ASSERT_EQ(made, 'y');
    EXPECT_EQ(Names(dir.path()).size(), 4u);  // the earlier file, the lock, two temporary files
    kill(pid, sig);
    EXPECT_EQ(testchild::WaitExit(pid), 128 + sig);
    EXPECT_EQ(Names(dir.path()), std::set<std::string>{"out.wav"});
    EXPECT_EQ(Read(dir.sub("out.wav")), "earlier");
  }
}

// A signal while outputs are moved into place waits until they all are:
// here the child signals itself in the middle of moving two files.
TEST(StagedOutput, SignalWaitsUntilTheOutputsAreInPlace) {
  ScratchDir dir;
  Put(dir.sub("a"), "earlier a");
  Put(dir.sub("b"), "earlier b");
  const int rc = InChild([&] {
    StagedOutput a, b, c;
    if (!(a.Create(dir.sub("a")) && b.Create(dir.sub("b")) && c.Create(dir.sub("c")))) _exit(3);
    if (!(WriteAll(a, "new a") && a.Finish() && WriteAll(b, "new b") && b.Finish())) _exit(3);
    plat::SignalCleanupDeferred whole;
    raise(SIGTERM);
    if (!a.Publish()) _exit(3);
    if (!b.Publish()) _exit(3);
  });
  EXPECT_EQ(rc, 128 + SIGTERM);
  EXPECT_EQ(Names(dir.path()), (std::set<std::string>{"a", "b"}));
  EXPECT_EQ(Read(dir.sub("a")), "new a");
  EXPECT_EQ(Read(dir.sub("b")), "new b");
}

// A write into a pipe whose reader has gone. To an output (here standard
// output written in place, failing at its flush or its close) it ends the
// process as SIGPIPE does: temporary files removed, earlier files kept, exit
// 141; within a step that holds signals back, at the step's end. Elsewhere
// (a console's write) it only fails, and the process goes on. Without the
// signal cleanup the output's failure is the caller's.
TEST(StagedOutput, PipeWithoutReaderEndsTheProcessOnlyForAnOutput) {
  ScratchDir dir;
  struct Case {
    const char* what;
    bool cleanup;                           // InstallSignalCleanup
    std::function<void(StagedOutput&, StagedOutput&, int)> body;  // staged, in place, the pipe
    int rc;
    const char* outWav;  // out.wav afterwards
  } cases[] = {
      {"an output's flush", true,
       [](StagedOutput&, StagedOutput& pipe, int) {
         if (WriteAll(pipe, "wav") && pipe.Flush()) _exit(5);
       },
       128 + SIGPIPE, "earlier"},
      {"an output's close", true,
       [](StagedOutput&, StagedOutput& pipe, int) {
         if (WriteAll(pipe, "wav") && pipe.Close()) _exit(5);
       },
       128 + SIGPIPE, "earlier"},
      {"an output's flush while files are moved into place", true,
       [](StagedOutput& staged, StagedOutput& pipe, int) {
         plat::SignalCleanupDeferred whole;
         if (WriteAll(pipe, "wav") && pipe.Flush()) _exit(5);
         if (!(staged.Finish() && staged.Publish())) _exit(6);
       },
       128 + SIGPIPE, "partial"},
      {"a console's write", true,
       [](StagedOutput& staged, StagedOutput&, int fd) {
         const bool failed = write(fd, "text", 4) < 0 && errno == EPIPE;
         staged.Drop();
         _exit(failed ? 0 : 5);
       },
       0, "earlier"},
      {"an output without the cleanup", false,
       [](StagedOutput& staged, StagedOutput& pipe, int) {
         const bool failed = !(WriteAll(pipe, "wav") && pipe.Flush()) &&
                             pipe.problem() == "Cannot write standard output: Broken pipe";
         staged.Drop();
         _exit(failed ? 0 : 5);
       },
       0, "earlier"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Put(dir.sub("out.wav"), "earlier");
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    close(fds[0]);
    const pid_t pid = fork();
    if (pid == 0) {
      if (c.cleanup) {
        plat::InstallSignalCleanup();
      } else {
        signal(SIGPIPE, SIG_IGN);
      }
      StagedOutput staged, pipe;
      if (!(staged.Create(dir.sub("out.wav")) && WriteAll(staged, "partial") && staged.Flush() &&
            pipe.CreateOnDescriptor(fds[1], "standard output")))
        _exit(3);
      if (Names(dir.path()).size() != 2) _exit(4);  // the earlier file and the staged one
      c.body(staged, pipe, fds[1]);
      _exit(7);
    }
    close(fds[1]);
    EXPECT_EQ(testchild::WaitExit(pid), c.rc);
    EXPECT_EQ(Names(dir.path()), std::set<std::string>{"out.wav"});
    EXPECT_EQ(Read(dir.sub("out.wav")), c.outWav);
  }
}

// A file-size limit makes the write fail (as a full disk does) instead of
// ending the process.
TEST(StagedOutput, FileSizeLimitIsAWriteFailure) {
  ScratchDir dir;
  Put(dir.sub("out.wav"), "earlier");
  const int rc = InChild([&] {
    const rlimit limit{4096, 4096};
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(3);
    StagedOutput out;
    if (!out.Create(dir.sub("out.wav"))) _exit(3);
    const bool written = WriteAll(out, std::string(100000, 'x')) && out.Finish() && out.Publish();
    const bool named = out.problem().find("Cannot write " + dir.sub("out.wav") + ": File too large") == 0;
    out.Drop();
    _exit(!written && named ? 0 : 4);
  });
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(Names(dir.path()), std::set<std::string>{"out.wav"});
  EXPECT_EQ(Read(dir.sub("out.wav")), "earlier");
}

}  // namespace
