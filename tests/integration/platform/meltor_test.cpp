// SPDX-License-Identifier: BSD-3-Clause
// The parameter store: values round-trip, a set is staged until the sync,
// failures give the documented codes, and a commit replaces the file whole.
#include "meltor_test_util.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstring>

namespace {

// All pairs are stored before any is read back, so every later commit has to carry the earlier
// lines through its rewrite of the file.
TEST_F(StoreTest, ValuesRoundTrip)
{
    // The longest value that is accepted is one byte short of CLI_MAX_VALUE;
    // InvalidNamesAndValuesAreRefused tries CLI_MAX_VALUE itself.
    const std::string longValue(CLI_MAX_VALUE - 1, 'v');
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"System.AlternateBoaPort", "8443"},
        {"Empty", ""},
        {"Spaces", "  a value = with  equals  "},
        {"Long", longValue},
        {std::string(CLI_MAX_NAME - 1, 'n'), "longest name"},
        {"Unicode", "d\xc3\xa9j\xc3\xa0 vu"},
    };
    for (const auto &c : cases)
        ASSERT_EQ(set(c.first.c_str(), c.second.c_str()), CLI_OK) << c.first;
    for (const auto &c : cases)
        EXPECT_EQ(get(c.first.c_str()), c.second) << c.first;
    // A lookup takes the first line of a name, so an overwrite that merely appended a line would
    // still read 8443 here.
    ASSERT_EQ(set("System.AlternateBoaPort", "9000"), CLI_OK);
    EXPECT_EQ(get("System.AlternateBoaPort"), "9000");
}

TEST_F(StoreTest, MissingParameterIsNotFoundAndNull)
{
    EXPECT_EQ(get("Nope"), "<missing>"); // no file at all
    ASSERT_EQ(set("Other", "1"), CLI_OK);
    EXPECT_EQ(get("Nope"), "<missing>");
    // A prefix of the stored name "Other" must not match: the lookup has to compare the whole
    // name.
    EXPECT_EQ(get("Othe"), "<missing>");
}

TEST_F(StoreTest, InvalidNamesAndValuesAreRefused)
{
    // Stored as Name=value lines, these would not read back as given: an equals sign in the name
    // moves the split, a line break starts another line, and a leading # turns the pair into a
    // comment. The two long strings are one byte over the longest accepted name and value.
    const std::vector<std::pair<std::string, std::string>> bad = {
        {"", "x"}, {"a=b", "x"}, {"a\nb", "x"}, {"#comment", "x"},
        {std::string(CLI_MAX_NAME, 'n'), "x"}, {"Name", "two\nlines"}, {"Name", "cr\r"},
        {"Name", std::string(CLI_MAX_VALUE, 'v')},
    };
    for (const auto &c : bad)
        EXPECT_EQ(set(c.first.c_str(), c.second.c_str()), CLI_ERR_INVALID) << c.first << "=" << c.second;
    // Refusal comes before the store is touched: not even the lock file may exist.
    EXPECT_TRUE(files().empty());
    int32_t status = 0;
    EXPECT_EQ(cli_getCustomParam(nullptr, nullptr, &status), nullptr);
    EXPECT_EQ(status, CLI_ERR_INVALID);
    cli_options o;
    cli_resetOptions(&o);
    // The call above left an error in status; it is cleared so that the check below proves this
    // call set it.
    status = 0;
    cli_setCustomParam("Name", nullptr, &o, &status);
    EXPECT_EQ(status, CLI_ERR_INVALID);
}

TEST_F(StoreTest, RecordMustBeReset)
{
    cli_options o;
    // A fixed non-zero fill stands for a record that never went through cli_resetOptions, so the
    // result does not depend on what the stack happened to hold. Both the set and the sync have to
    // tell this from the record's contents.
    memset(&o, 0xa5, sizeof o);
    int32_t status = 0;
    cli_setCustomParam("Name", "1", &o, &status);
    EXPECT_EQ(status, CLI_ERR_INVALID);
    status = 0;
    cli_sync(&o, &status);
    EXPECT_EQ(status, CLI_ERR_INVALID);
    status = 0;
    cli_sync(nullptr, &status);
    EXPECT_EQ(status, CLI_ERR_INVALID);
    EXPECT_TRUE(files().empty());
}

TEST_F(StoreTest, SetIsStagedUntilSync)
{
    ASSERT_EQ(set("Port", "1"), CLI_OK);
    cli_options o;
    cli_resetOptions(&o);
    int32_t status = 0;
    cli_setCustomParam("Port", "2", &o, &status);
    cli_setCustomParam("New", "x", &o, &status);
    ASSERT_EQ(status, 0);
    // get() uses a record of its own, so it sees the file and not the pairs staged in o.
    EXPECT_EQ(get("Port"), "1");
    EXPECT_EQ(get("New"), "<missing>");
    cli_sync(&o, &status);
    ASSERT_EQ(status, 0);
    EXPECT_EQ(get("Port"), "2");
    EXPECT_EQ(get("New"), "x");
    // Committed once: a second sync of the same record changes nothing.
    ASSERT_EQ(set("Port", "3"), CLI_OK);
    // Had the first sync left its pairs in the record, this one would put Port back to 2.
    cli_sync(&o, &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(get("Port"), "3");
}

TEST_F(StoreTest, ARecordStagesUpToItsCapacity)
{
    cli_options o;
    cli_resetOptions(&o);
    int32_t status = 0;
    for (int i = 0; i < CLI_MAX_STAGED; i++) {
        std::string n = "P" + std::to_string(i);
        cli_setCustomParam(n.c_str(), "a", &o, &status);
        ASSERT_EQ(status, 0);
    }
    cli_setCustomParam("P0", "again", &o, &status); // same name: replaced, not added
    EXPECT_EQ(status, 0);
    // The record holds CLI_MAX_STAGED different names by now, P0 having taken no second place, so
    // one more new name has no room.
    cli_setCustomParam("OneTooMany", "x", &o, &status);
    EXPECT_EQ(status, CLI_ERR_FULL);
    status = 0;
    // A refused pair does not spoil the record: the pairs staged before it are still committed.
    cli_sync(&o, &status);
    ASSERT_EQ(status, 0);
    EXPECT_EQ(get("P0"), "again");
    // P3 is among the staged names only while CLI_MAX_STAGED is at least 4.
    EXPECT_EQ(get("P3"), "a");
    EXPECT_EQ(get("OneTooMany"), "<missing>");
}

TEST_F(StoreTest, CommitKeepsOtherLinesAndDropsDuplicates)
{
    write("# the device's parameters\nA=1\n\nB=2\nA=shadowed\nnot a parameter\n");
    EXPECT_EQ(get("A"), "1");
    ASSERT_EQ(set("A", "10"), CLI_OK);
    ASSERT_EQ(set("C", "3"), CLI_OK);
    // The first A line is rewritten where it stands and its second line is dropped. The comment,
    // the blank line and the line without an equals sign keep their places, and C, being new, goes
    // to the end.
    EXPECT_EQ(contents(), "# the device's parameters\nA=10\n\nB=2\nnot a parameter\nC=3\n");
}

TEST_F(StoreTest, CommitReplacesTheFileWholeAndKeepsItsMode)
{
    write("A=1\n");
    // 0640 differs from the 0644 a plain create gives under the usual umask of 022, so it survives
    // only if the commit carries the mode over to the new file.
    ASSERT_EQ(chmod(path_.c_str(), 0640), 0);
    struct stat before;
    ASSERT_EQ(stat(path_.c_str(), &before), 0);
    ASSERT_EQ(set("B", "2"), CLI_OK);
    struct stat after;
    ASSERT_EQ(stat(path_.c_str(), &after), 0);
    // The old file still exists while its replacement is written, so the two cannot share an inode
    // number. A reader that has the old file open keeps a whole copy.
    EXPECT_NE(before.st_ino, after.st_ino) << "written in place, not renamed over";
    // The mask strips the file type bits, which st_mode holds as well.
    EXPECT_EQ(after.st_mode & 07777, 0640u);
    auto f = files();
    // readdir gives no fixed order, hence the sort. The lock file is expected to stay after a
    // commit.
    std::sort(f.begin(), f.end());
    EXPECT_EQ(f, (std::vector<std::string>{"params", "params.lock"})) << "temporary file left behind";
}

// A sync that changes no value writes nothing (no temporary file, the same
// inode and times); one that changes any value replaces the file.
TEST_F(StoreTest, SyncWritesOnlyWhenAValueChanges)
{
    // One row: the file's text beforehand, the pairs staged in a single record, whether the sync
    // must replace the file, and the text afterwards.
    struct Case {
        const char *file;
        std::vector<std::pair<const char *, const char *>> staged;
        bool written;
        const char *after;
    };
    // The value in force is the one on a name's first line. With A=1 then A=shadowed, staging 1
    // changes nothing, so even the duplicate stays; with A=1 then A=2, staging 2 is a change, and
    // the rewrite leaves the single line A=2. A new name with an empty value counts as a change
    // too, since missing is not the same as empty.
    const std::vector<Case> cases = {
        {"A=1\nB=2\n", {{"A", "1"}}, false, "A=1\nB=2\n"},
        {"A=1\nB=2\n", {{"A", "1"}, {"B", "2"}}, false, "A=1\nB=2\n"},
        {"A=1\nA=shadowed\n", {{"A", "1"}}, false, "A=1\nA=shadowed\n"},
        {"A=\n", {{"A", ""}}, false, "A=\n"},
        {"A=1\nB=2\n", {{"A", "1"}, {"B", "3"}}, true, "A=1\nB=3\n"},
        {"A=1\n", {{"A", "10"}}, true, "A=10\n"},
        {"A=1\n", {{"C", ""}}, true, "A=1\nC=\n"},
        {"A=1\nA=2\n", {{"A", "2"}}, true, "A=2\n"},
    };
    for (const auto &c : cases) {
        write(c.file);
        // A write within the file system's clock tick would keep the times.
        struct timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, path_.c_str(), old, 0), 0);
        struct stat before;
        // Taken after utimensat, because that call itself moves the ctime compared below.
        ASSERT_EQ(stat(path_.c_str(), &before), 0);
        cli_options o;
        cli_resetOptions(&o);
        int32_t status = 0;
        for (const auto &p : c.staged)
            ASSERT_EQ(cli_setCustomParam(p.first, p.second, &o, &status), CLI_OK);
        ASSERT_EQ(cli_sync(&o, &status), CLI_OK) << c.file;
        EXPECT_EQ(status, CLI_OK);
        EXPECT_EQ(o.count, 0u) << "the staged pairs count as committed";
        struct stat after;
        ASSERT_EQ(stat(path_.c_str(), &after), 0);
        EXPECT_EQ(contents(), c.after) << c.file;
        if (c.written) {
            EXPECT_NE(after.st_ino, before.st_ino) << c.file;
        } else {
            EXPECT_EQ(after.st_ino, before.st_ino) << c.file;
            EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec) << c.file;
            EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec) << c.file;
            // The ctime also moves on a chmod or a change of links, which the mtime would not
            // show.
            EXPECT_EQ(after.st_ctim.tv_sec, before.st_ctim.tv_sec) << c.file;
            EXPECT_EQ(after.st_ctim.tv_nsec, before.st_ctim.tv_nsec) << c.file;
        }
        auto f = files();
        std::sort(f.begin(), f.end());
        EXPECT_EQ(f, (std::vector<std::string>{"params", "params.lock"})) << c.file;
    }
}

// With no file yet, even an empty value is a change: the file is made.
TEST_F(StoreTest, FirstSyncCreatesTheFile)
{
    ASSERT_EQ(set("A", ""), CLI_OK);
    EXPECT_EQ(contents(), "A=\n");
    // An empty value reads back as an empty string, distinct from "<missing>".
    EXPECT_EQ(get("A"), "");
}

TEST_F(StoreTest, UnwritableStoreIsAnIoError)
{
    write("A=1\n");
    // A store "inside" a regular file cannot be read or written, even by root.
    setenv("MELTOR_STORE", (path_ + "/inner").c_str(), 1);
    // Opening a path below a regular file fails with ENOTDIR. That must be reported as an error
    // and not be mistaken for a store that does not exist yet, which would read as "<missing>".
    EXPECT_EQ(get("A"), "<error 4>");
    EXPECT_EQ(set("A", "2"), CLI_ERR_IO);
}

TEST_F(StoreTest, ReturnedStringBelongsToTheCaller)
{
    ASSERT_EQ(set("A", "value"), CLI_OK);
    cli_options o;
    cli_resetOptions(&o);
    int32_t status = 0;
    char *a = cli_getCustomParam("A", &o, &status);
    char *b = cli_getCustomParam("A", &o, &status);
    ASSERT_NE(a, nullptr);
    // Two reads through one record must give separate buffers; the change to a below would
    // otherwise show up in b.
    EXPECT_NE(a, b);
    a[0] = 'X'; // ours to change and to free()
    EXPECT_STREQ(b, "value");
    free(a);
    free(b);
}

// A writer killed after its set, before its sync, leaves the old value.
TEST_F(StoreTest, WriterDyingBeforeSyncLeavesTheOldValue)
{
    ASSERT_EQ(set("System.AlternateBoaPort", "8443"), CLI_OK);
    const std::string before = contents();
    // The pipe tells the parent when the pair is staged, so the kill cannot come too early.
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        cli_options o;
        cli_resetOptions(&o);
        int32_t status = 0;
        cli_setCustomParam("System.AlternateBoaPort", "1", &o, &status);
        // A failed check in the child would not reach the parent's test result, so the outcome of
        // the set travels as one byte.
        char c = status == 0 ? 'k' : 'e';
        (void)!::write(ready[1], &c, 1);
        // Holds the child between set and sync until the signal arrives.
        pause();
        cli_sync(&o, &status); // never reached
        _exit(0);
    }
    // With the parent's own write end closed, the read below returns 0 if the child dies early;
    // otherwise it would block for ever.
    close(ready[1]);
    char c = 0;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    close(ready[0]);
    EXPECT_EQ(c, 'k');
    // SIGKILL cannot be caught, so the child gets no chance to commit or tidy up.
    kill(child, SIGKILL);
    int ws;
    ASSERT_EQ(waitpid(child, &ws, 0), child);
    EXPECT_TRUE(WIFSIGNALED(ws));
    EXPECT_EQ(get("System.AlternateBoaPort"), "8443");
    // Compares the whole file, so a partial write or a stray line would show as well.
    EXPECT_EQ(contents(), before);
}

// Several processes commit at once, each its own parameter and all the same
// one: every process's own last value is there, the shared one holds one of
// the values written, and every line of the file is whole.
TEST_F(StoreTest, ConcurrentProcessesLoseNoUpdate)
{
    constexpr int kProcs = 8, kRounds = 40;
    std::vector<pid_t> kids;
    for (int p = 0; p < kProcs; p++) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // Collects every status of the child with OR; the exit code carries it to the parent,
            // where the result is checked.
            int bad = 0;
            for (int r = 0; r < kRounds; r++) {
                std::string own = "Proc" + std::to_string(p), v = std::to_string(r);
                std::string shared = std::to_string(p) + ":" + v;
                cli_options o;
                cli_resetOptions(&o);
                int32_t status = 0;
                cli_setCustomParam(own.c_str(), v.c_str(), &o, &status);
                // Both pairs sit in one record and go out in one commit. The set() below makes a
                // second commit, so the run makes 8 * 40 * 2 = 640 commits in all.
                cli_setCustomParam("Shared", shared.c_str(), &o, &status);
                bad |= status;
                cli_sync(&o, &status);
                bad |= status;
                bad |= set(("Alone" + std::to_string(p)).c_str(), v.c_str());
            }
            // _exit skips the exit handlers and the buffered output inherited from the parent,
            // which would otherwise run or appear once per child.
            _exit(bad ? 1 : 0);
        }
        kids.push_back(pid);
    }
    for (pid_t k : kids) {
        int ws;
        ASSERT_EQ(waitpid(k, &ws, 0), k);
        EXPECT_TRUE(WIFEXITED(ws) && WEXITSTATUS(ws) == 0);
    }
    const std::string last = std::to_string(kRounds - 1);
    for (int p = 0; p < kProcs; p++) {
        EXPECT_EQ(get(("Proc" + std::to_string(p)).c_str()), last);
        EXPECT_EQ(get(("Alone" + std::to_string(p)).c_str()), last);
    }
    std::string shared = get("Shared");
    // Whichever process commits Shared last does so in its own final round, so the part after the
    // colon must be 39, as in "5:39". Without a colon find gives npos, npos + 1 wraps to 0, and
    // the whole string is compared and fails.
    EXPECT_EQ(shared.substr(shared.find(':') + 1), last) << shared;
    std::istringstream in(contents());
    std::string line;
    int lines = 0;
    while (std::getline(in, line)) {
        lines++;
        EXPECT_NE(line.find('='), std::string::npos) << "torn line: " << line;
    }
    // Eight Proc lines, eight Alone lines and one Shared line: 17. More would mean that a commit
    // added a name twice.
    EXPECT_EQ(lines, 2 * kProcs + 1);
}

} // namespace
