// The owner types of src/utils/owners.h: each releases what it holds
// exactly once (on scope exit, after a move only in the new owner), keeps
// errno across its clean-up, opens close-on-exec without waiting, and
// refuses what is not a regular file.
//
// An open that would wait on a FIFO is refused and recorded by the open
// shim (support/open_shim.h), so such a regression fails at once; each
// FIFO is also opened on a thread that is released after 20 seconds.
#include "utils/owners.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "support/files.h"
#include "support/open_shim.h"
#include "support/temp_dir.h"
#include "support/waiting.h"

namespace {

using vqc::Dir;
using vqc::Fd;
using vqc::LockFile;
using vqc::Mapping;
using vqc::OpenResult;
using vqc::TempFolder;
using vqc::TemporaryFile;
using vqtest::opens::Watch;

// F_GETFD fails once the number is closed, so a -1 result means the descriptor is not open.
bool isOpen(int fd) { return fcntl(fd, F_GETFD) != -1; }
// Tests the FD_CLOEXEC bit of the descriptor flags, the bit that O_CLOEXEC sets.
bool isCloseOnExec(int fd) { return (fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }
// msync fails with ENOMEM on pages that are not mapped.
bool isMapped(void* address, size_t size) { return msync(address, size, MS_ASYNC) == 0; }

// Gives a fresh descriptor that needs no file of the test's own.
int openNull() { return open("/dev/null", O_RDONLY | O_CLOEXEC); }

// An object held by a record's plain pointer member: its destructor sees
// what the member holds while it runs.
struct Held {
    // A reference to the very pointer that owns this object, so the destructor reads that
    // pointer's value at the moment of deletion.
    Held*& member;
    std::vector<const Held*>& seen;
    ~Held() { seen.push_back(member); }
};

TEST(Owners, DropOwnedDeletesOnceAndEmptiesTheMemberFirst) {
    std::vector<const Held*> seen;
    Held* member = nullptr;
    // member is bound by reference before it is assigned, so the new Held watches the variable
    // that holds it.
    member = new Held{member, seen};
    // dropOwned must take the pointer by reference, as the null check after it shows.
    vqc::dropOwned(member);
    EXPECT_EQ(member, nullptr);
    EXPECT_EQ(seen, std::vector<const Held*>{nullptr}) << "deleted once, with the member already null";
    vqc::dropOwned(member);  // nothing held: nothing deleted
    EXPECT_EQ(seen.size(), 1u);
}

TEST(Owners, FdClosesOnceWhereverItWasMoved) {
    const int raw = openNull();
    ASSERT_GE(raw, 0);
    {
        Fd first(raw);
        Fd second(std::move(first));
        // A moved-from Fd tests false because it holds no descriptor.
        EXPECT_FALSE(first);
        EXPECT_EQ(second.get(), raw);
        Fd third;
        third = std::move(second);
        EXPECT_TRUE(isOpen(raw)) << "a move closes nothing";
        EXPECT_EQ(third.get(), raw);
    }
    // Only the last of the three owners closes, at the end of the block, after two moves.
    EXPECT_FALSE(isOpen(raw));

    // reset closes the former descriptor and keeps errno; release hands it on.
    const int a = openNull(), b = openNull();
    Fd held(a);
    // EDOM has nothing to do with files, so seeing it unchanged shows that reset kept errno across
    // its close.
    errno = EDOM;
    held.reset(b);
    EXPECT_EQ(errno, EDOM);
    EXPECT_FALSE(isOpen(a));
    // release gives up the descriptor without closing it, and held then owns nothing.
    const int released = held.release();
    EXPECT_EQ(released, b);
    EXPECT_TRUE(isOpen(b));
    // close() on the temporary Fd returns true when the close succeeds.
    EXPECT_TRUE(Fd(released).close());
    EXPECT_FALSE(isOpen(b));
}

// Moved into an owner that already holds something: what it held is
// released there and then, and what it is given stays until the owner goes.
TEST(Owners, MoveAssignmentReleasesWhatTheTargetHeld) {
    vqtest::TempDir dir;

    const int heldFd = openNull(), givenFd = openNull();
    {
        Fd held(heldFd), given(givenFd);
        held = std::move(given);
        // The assignment itself closes the target's former descriptor, before the block ends.
        EXPECT_FALSE(isOpen(heldFd));
        EXPECT_TRUE(isOpen(givenFd));
        EXPECT_EQ(held.get(), givenFd);
        EXPECT_FALSE(given);
    }
    EXPECT_FALSE(isOpen(givenFd));

    // Sizes are whole pages, so isMapped checks exactly the pages each Mapping owns.
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    void* givenPages = nullptr;
    {
        Mapping held = Mapping::anonymous(page), given = Mapping::anonymous(2 * page);
        ASSERT_TRUE(held && given);
        void* heldPages = held.data();
        givenPages = given.data();
        held = std::move(given);
        // The assignment unmaps held's single page, while the two pages it took over stay mapped.
        EXPECT_FALSE(isMapped(heldPages, page));
        EXPECT_TRUE(isMapped(givenPages, 2 * page));
        EXPECT_EQ(held.data(), givenPages);
        EXPECT_EQ(held.size(), 2 * page);
        EXPECT_FALSE(given);
    }
    // The given pages are unmapped when held, their last owner, goes.
    EXPECT_FALSE(isMapped(givenPages, 2 * page));

    // sub gets one entry, so listing through held after the move shows that held now lists given's
    // folder.
    ASSERT_EQ(mkdir(dir.file("sub").c_str(), 0700), 0);
    ASSERT_TRUE(vqtest::writeText(dir.file("sub/inside"), ""));
    int givenStream = -1;
    {
        Dir held(dir.path().c_str()), given(dir.file("sub").c_str());
        ASSERT_TRUE(held && given);
        const int heldStream = dirfd(held.get());
        givenStream = dirfd(given.get());
        held = std::move(given);
        // heldStream was the descriptor behind held's former stream. Finding it closed shows the
        // assignment closed that stream.
        EXPECT_FALSE(isOpen(heldStream));
        EXPECT_TRUE(isOpen(givenStream));
        EXPECT_FALSE(given);
        std::vector<std::string> names;
        while (struct dirent* entry = held.next()) names.emplace_back(entry->d_name);
        EXPECT_NE(std::find(names.begin(), names.end(), "inside"), names.end()) << "the given folder is listed";
    }
    EXPECT_FALSE(isOpen(givenStream));

    // Each folder goes its own owner's way; a kept one stays.
    std::vector<std::string> removed;
    // removeBy returns a remover that records its owner's name and path, then really removes the
    // tree. who is captured by value because the string passed to each call is a temporary.
    const auto removeBy = [&removed](const std::string& who) {
        return [&removed, who](const std::string& path) {
            removed.push_back(who + " " + path);
            vqc::removeTree(path);
        };
    };
    std::string heldPath, givenPath, keptPath;
    {
        // Both owners get a path and a remover, and the folders are made only afterwards, by
        // mkdir.
        TempFolder held(dir.file("held"), removeBy("held")), given(dir.file("given"), removeBy("given"));
        ASSERT_EQ(mkdir(held.path().c_str(), 0700), 0);
        ASSERT_EQ(mkdir(given.path().c_str(), 0700), 0);
        heldPath = held.path();
        givenPath = given.path();
        held = std::move(given);
        // The assignment runs held's own remover on held's former path at once, not given's
        // remover.
        EXPECT_EQ(removed, std::vector<std::string>{"held " + heldPath});
        EXPECT_FALSE(vqtest::pathExists(heldPath));
        EXPECT_TRUE(vqtest::pathExists(givenPath));
        EXPECT_EQ(held.path(), givenPath);
        EXPECT_TRUE(given.path().empty());

        // kept makes its folder from a template and is then told to keep it, so the move into kept
        // must not remove that folder.
        TempFolder kept;
        ASSERT_TRUE(kept.create(dir.file("kept-XXXXXX")));
        keptPath = kept.path();
        kept.keep();
        kept = std::move(held);
        EXPECT_TRUE(vqtest::pathExists(keptPath));
        EXPECT_EQ(kept.path(), givenPath);
    }
    // At the end of the block only kept owns anything: givenPath, with given's remover. The
    // moved-from owners remove nothing, so the record gains just one line.
    EXPECT_EQ(removed, (std::vector<std::string>{"held " + heldPath, "given " + givenPath}));
    EXPECT_FALSE(vqtest::pathExists(givenPath));
    EXPECT_TRUE(vqtest::pathExists(keptPath));
}

// Every kind of entry a shared folder may hold at a name, opened the way
// the cache opens its files.
TEST(Owners, OpenRegularRefusesAnythingButAFileWithoutWaiting) {
    vqtest::TempDir dir;
    ASSERT_TRUE(vqtest::writeText(dir.file("file"), "bytes"));
    ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0600), 0);
    ASSERT_EQ(mkdir(dir.file("folder").c_str(), 0700), 0);
    ASSERT_EQ(symlink(dir.file("file").c_str(), dir.file("link").c_str()), 0);

    struct Row {
        const char* name;
        int flags;
        OpenResult result;
        int error;  // for kFailed
    };
    // The link rows show that openRegular follows a link unless O_NOFOLLOW is passed, which yields
    // ELOOP. The last row shows that O_CREAT makes a new file.
    const Row rows[] = {
        {"file", O_RDONLY, OpenResult::kOpened, 0},
        {"fifo", O_RDONLY, OpenResult::kNotRegular, 0},  // would block without O_NONBLOCK
        {"folder", O_RDONLY, OpenResult::kNotRegular, 0},
        {"missing", O_RDONLY, OpenResult::kFailed, ENOENT},
        {"link", O_RDONLY | O_NOFOLLOW, OpenResult::kFailed, ELOOP},
        {"link", O_RDONLY, OpenResult::kOpened, 0},
        {"new", O_RDWR | O_CREAT, OpenResult::kOpened, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string path = dir.file(row.name);
        // Watch records the opens of this path that pass through the shim, and faults lists any of
        // them that would have waited.
        const Watch watch({path});
        Fd fd;
        OpenResult result = OpenResult::kFailed;
        int error = 0;
        EXPECT_TRUE(vqtest::endsWithoutWaitingOn(path, [&] {
            // errno is cleared first so that error holds only what openRegular left behind. It is
            // checked only for kFailed rows.
            errno = 0;
            result = vqc::openRegular(path.c_str(), row.flags, 0600, fd);
            error = errno;
        }));
        EXPECT_EQ(result, row.result);
        // An empty record would mean openRegular reached the entry without the shim, so the
        // waiting check above would prove nothing.
        EXPECT_FALSE(watch.opens().empty()) << "opened past the shim";
        EXPECT_EQ(watch.faults(), std::vector<std::string>{});
        if (row.result == OpenResult::kOpened) {
            ASSERT_TRUE(fd);
            EXPECT_TRUE(isCloseOnExec(fd.get()));
        } else {
            // Every result other than kOpened leaves fd empty, so a refused entry is never left
            // open.
            EXPECT_FALSE(fd);
        }
        if (row.result == OpenResult::kFailed) {
            EXPECT_EQ(error, row.error);
        }
    }
}

TEST(Owners, DirListsAndClosesItsStream) {
    vqtest::TempDir dir;
    ASSERT_TRUE(vqtest::writeText(dir.file("a"), ""));
    int fd = -1;
    {
        Dir listing(dir.path().c_str());
        ASSERT_TRUE(listing);
        fd = dirfd(listing.get());
        // The directory stream's descriptor is close-on-exec as well.
        EXPECT_TRUE(isCloseOnExec(fd));
        std::vector<std::string> names;
        while (struct dirent* entry = listing.next()) names.emplace_back(entry->d_name);
        EXPECT_EQ(names.size(), 3u);  // ".", "..", "a"
    }
    EXPECT_FALSE(isOpen(fd));
    // A folder that cannot be opened gives a Dir that tests false.
    EXPECT_FALSE(Dir(dir.file("missing").c_str()));

    // A descriptor that is no folder makes no stream and is closed at once.
    const int file = open(dir.file("a").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(file, 0);
    EXPECT_FALSE(Dir(Fd(file)));
    EXPECT_FALSE(isOpen(file));
}

TEST(Owners, MappingUnmapsOnceWhereverItWasMoved) {
    // A zero-length mapping is refused and tests false.
    EXPECT_FALSE(Mapping::anonymous(0));
    const size_t size = 3 * static_cast<size_t>(sysconf(_SC_PAGESIZE));
    void* address = nullptr;
    {
        Mapping first = Mapping::anonymous(size);
        ASSERT_TRUE(first);
        address = first.data();
        const std::vector<char> zeros(size, 0);
        // Fresh anonymous pages read as zeros.
        EXPECT_EQ(memcmp(address, zeros.data(), size), 0);
        memset(address, 0x5a, size);  // writable
        Mapping second(std::move(first));
        EXPECT_FALSE(first);
        EXPECT_EQ(second.size(), size);
        // The move leaves the pages mapped, now owned by second alone.
        EXPECT_TRUE(isMapped(address, size));
    }
    EXPECT_FALSE(isMapped(address, size));

    // Pages handed out with release() stay until adopted again.
    void* kept = Mapping::anonymous(size).release();
    ASSERT_NE(kept, nullptr);
    EXPECT_TRUE(isMapped(kept, size));
    // adopt takes the pages back together with their size, and reset unmaps them at once.
    Mapping::adopt(kept, size).reset();
    EXPECT_FALSE(isMapped(kept, size));
}

TEST(Owners, MappingOfAFileSeesItsBytes) {
    vqtest::TempDir dir;
    ASSERT_TRUE(vqtest::writeText(dir.file("f"), "0123456789"));
    const Fd fd(open(dir.file("f").c_str(), O_RDONLY | O_CLOEXEC));
    // Maps the file's 10 bytes through a descriptor that stays open in fd for as long as the view
    // exists.
    const Mapping view = Mapping::ofFile(fd.get(), 10);
    ASSERT_TRUE(view);
    EXPECT_EQ(std::string(static_cast<const char*>(view.data()), 10), "0123456789");
    // A bad descriptor gives a Mapping that tests false.
    EXPECT_FALSE(Mapping::ofFile(-1, 10));
}

TEST(Owners, LockFileExcludesOthersUntilItGoes) {
    vqtest::TempDir dir;
    const std::string name = dir.file("entry");
    {
        LockFile held;
        ASSERT_EQ(held.acquire(name, false), LockFile::kLocked);
        // The lock is taken on a separate file named after the entry, with .lock appended.
        EXPECT_EQ(held.path(), name + ".lock");
        EXPECT_TRUE(isCloseOnExec(held.fd()));
        // Another open of the lock file is another holder, also in this process.
        LockFile other;
        EXPECT_EQ(other.acquire(name, false), LockFile::kBusy);
        // An attempt that returns kBusy holds no lock.
        EXPECT_FALSE(other.locked());
    }
    LockFile after;
    // Once held is gone, its lock is released and a new holder gets the lock at once.
    EXPECT_EQ(after.acquire(name, false), LockFile::kLocked);
    EXPECT_TRUE(vqtest::pathExists(name + ".lock")) << "the lock file stays";
}

TEST(Owners, LockFileRefusesWhatIsNoFileAtItsName) {
    vqtest::TempDir dir;
    // fifo.lock and link.lock are the files acquire opens for the names fifo and link.
    ASSERT_EQ(mkfifo(dir.file("fifo.lock").c_str(), 0600), 0);
    ASSERT_TRUE(vqtest::writeText(dir.file("real"), ""));
    ASSERT_EQ(symlink(dir.file("real").c_str(), dir.file("link.lock").c_str()), 0);
    LockFile lock;
    {
        const Watch watch({dir.path()});
        LockFile::Result result = LockFile::kLocked;
        // The FIFO must be refused as kNotRegular without the open waiting for a writer.
        EXPECT_TRUE(vqtest::endsWithoutWaitingOn(dir.file("fifo.lock"),
                                                 [&] { result = lock.acquire(dir.file("fifo"), true); }));
        EXPECT_EQ(result, LockFile::kNotRegular);
        EXPECT_EQ(watch.faults(), std::vector<std::string>{});
    }
    // The link is refused as kOpenFailed with ELOOP, so the lock file is opened without following
    // links, even when the link points at a regular file.
    EXPECT_EQ(lock.acquire(dir.file("link"), true), LockFile::kOpenFailed);
    EXPECT_EQ(errno, ELOOP);
    // Neither refused attempt leaves the lock held.
    EXPECT_FALSE(lock.locked());
}

TEST(Owners, TemporaryFileIsUnlinkedUnlessCommitted) {
    vqtest::TempDir dir;
    const std::string target = dir.file("target"), temporary = dir.file("target.tmp");
    ASSERT_TRUE(vqtest::writeText(target, "former"));
    {
        TemporaryFile file(temporary);
        ASSERT_EQ(file.open(), TemporaryFile::kDone);
        EXPECT_TRUE(isCloseOnExec(file.fd()));
        ASSERT_EQ(write(file.fd(), "new", 3), 3);
    }
    // Without a commit, the temporary file is unlinked at the end of the block and the target
    // keeps its former bytes.
    EXPECT_FALSE(vqtest::pathExists(temporary));
    EXPECT_EQ(vqtest::readText(target), "former");

    TemporaryFile file(temporary);
    ASSERT_EQ(file.open(), TemporaryFile::kDone);
    ASSERT_EQ(write(file.fd(), "new", 3), 3);
    // commit renames the temporary file onto the target, replacing its contents, and leaves
    // nothing at the temporary name.
    EXPECT_EQ(file.commit(target), TemporaryFile::kDone);
    EXPECT_EQ(vqtest::readText(target), "new");
    EXPECT_FALSE(vqtest::pathExists(temporary));
}

// What stands at the temporary name is replaced, never written through;
// what cannot be replaced makes the open fail.
TEST(Owners, TemporaryFileNeverWritesThroughWhatWasPlanted) {
    vqtest::TempDir dir;
    const std::string victim = dir.file("victim"), temporary = dir.file("t.tmp");
    ASSERT_TRUE(vqtest::writeText(victim, "untouched"));
    // A link to victim is planted at the temporary name before open runs.
    ASSERT_EQ(symlink(victim.c_str(), temporary.c_str()), 0);
    {
        TemporaryFile file(temporary);
        ASSERT_EQ(file.open(), TemporaryFile::kDone);
        ASSERT_EQ(write(file.fd(), "x", 1), 1);
        EXPECT_EQ(file.commit(dir.file("t")), TemporaryFile::kDone);
    }
    // open replaced the link instead of following it, so victim kept its bytes and the x went to
    // t.
    EXPECT_EQ(vqtest::readText(victim), "untouched");
    EXPECT_EQ(vqtest::readText(dir.file("t")), "x");

    ASSERT_EQ(mkdir(dir.file("folder.tmp").c_str(), 0700), 0);
    TemporaryFile blocked(dir.file("folder.tmp"));
    // A folder at the temporary name cannot be replaced, so open fails with EEXIST.
    EXPECT_EQ(blocked.open(), TemporaryFile::kOpenFailed);
    EXPECT_EQ(errno, EEXIST);
}

// A rename that fails leaves neither the temporary file nor a changed
// target, and errno still says why.
TEST(Owners, TemporaryFileCommitFailureCleansUp) {
    vqtest::TempDir dir;
    const std::string target = dir.file("busy"), temporary = dir.file("busy.tmp");
    // A target that is a non-empty folder makes the rename fail with EISDIR.
    ASSERT_EQ(mkdir(target.c_str(), 0700), 0);
    ASSERT_TRUE(vqtest::writeText(target + "/inside", "kept"));
    TemporaryFile file(temporary);
    ASSERT_EQ(file.open(), TemporaryFile::kDone);
    EXPECT_EQ(file.commit(target), TemporaryFile::kRenameFailed);
    EXPECT_EQ(errno, EISDIR);
    // The failed commit still unlinks the temporary file, and the folder's contents stay.
    EXPECT_FALSE(vqtest::pathExists(temporary));
    EXPECT_EQ(vqtest::readText(target + "/inside"), "kept");
}

TEST(Owners, TempFolderGoesWithItsContentsButNotThroughLinks) {
    vqtest::TempDir outside;
    ASSERT_TRUE(vqtest::writeText(outside.file("precious"), "p"));
    std::string path;
    {
        TempFolder folder;
        ASSERT_TRUE(folder.create(outside.file("work-XXXXXX")));
        path = folder.path();
        ASSERT_EQ(mkdir((path + "/sub").c_str(), 0700), 0);
        ASSERT_EQ(mkdir((path + "/sub/deeper").c_str(), 0700), 0);
        ASSERT_TRUE(vqtest::writeText(path + "/sub/deeper/f", "f"));
        // A link back to outside sits two levels down, so a removal that followed links would
        // reach precious.
        ASSERT_EQ(symlink(outside.path().c_str(), (path + "/sub/out").c_str()), 0);
        TempFolder moved(std::move(folder));
        // The moved-to owner removes the folder at the end of the block, and the moved-from one
        // holds no path.
        EXPECT_TRUE(folder.path().empty());
    }
    EXPECT_FALSE(vqtest::pathExists(path));
    EXPECT_EQ(vqtest::readText(outside.file("precious")), "p");

    {
        TempFolder kept;
        ASSERT_TRUE(kept.create(outside.file("kept-XXXXXX")));
        path = kept.path();
        // keep stops the owner from removing its folder when it goes.
        kept.keep();
    }
    EXPECT_TRUE(vqtest::pathExists(path));

    // A folder made elsewhere, removed the owner's way.
    std::vector<std::string> removed;
    {
        // This adopts the kept folder with a remover that only records. The owner calls it once,
        // with its path, at the end of the block, and the folder stays until removeTree below.
        TempFolder adopted(path, [&](const std::string& p) { removed.push_back(p); });
    }
    EXPECT_EQ(removed, std::vector<std::string>{path});
    EXPECT_TRUE(vqc::removeTree(path));
    EXPECT_FALSE(vqtest::pathExists(path));
}

}  // namespace
