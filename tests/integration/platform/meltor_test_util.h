/* SPDX-License-Identifier: BSD-3-Clause */
// A scratch store per test: MELTOR_STORE points into a fresh directory.
#pragma once

#include "meltor.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

// The variable belongs to the whole process, so a test's threads and forked children reach the
// same store.
class StoreTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp writes the final name over the Xs, so this has to be a writable array.
        char tmpl[] = "/tmp/meltor-test.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        // Only the path is set; the file does not exist until a test makes it.
        path_ = dir_ + "/params";
        setenv("MELTOR_STORE", path_.c_str(), 1);
    }
    void TearDown() override
    {
        // rmdir removes only an empty directory, so the lock file and leftovers go first.
        for (const auto &f : files())
            unlink((dir_ + "/" + f).c_str());
        rmdir(dir_.c_str());
        unsetenv("MELTOR_STORE");
    }

    std::vector<std::string> files() const
    {
        std::vector<std::string> out;
        if (DIR *d = opendir(dir_.c_str())) {
            while (dirent *e = readdir(d))
                if (std::string(e->d_name) != "." && std::string(e->d_name) != "..")
                    out.push_back(e->d_name);
            closedir(d);
        }
        return out;
    }
    std::string contents() const
    {
        std::ifstream f(path_);
        std::stringstream ss;
        ss << f.rdbuf();
        return ss.str();
    }
    // Bypasses the store's own commit and rewrites the file in place. The temporary stream is
    // closed by the end of the statement, so the text is readable on return. The name hides the
    // system call, which tests reach as ::write.
    void write(const std::string &text) const { std::ofstream(path_) << text; }

    // Stages and commits one pair in a fresh record and returns the first failure.
    static int set(const char *name, const char *value)
    {
        cli_options o;
        cli_resetOptions(&o);
        int32_t status = 0;
        cli_setCustomParam(name, value, &o, &status);
        if (status != 0)
            return status;
        cli_sync(&o, &status);
        return status;
    }
    // The value, or "<missing>" / "<error N>".
    static std::string get(const char *name)
    {
        cli_options o;
        cli_resetOptions(&o);
        int32_t status = 0;
        char *v = cli_getCustomParam(name, &o, &status);
        std::string out = status == CLI_ERR_NOT_FOUND ? "<missing>"
                          : status != 0              ? "<error " + std::to_string(status) + ">"
                                                     : std::string(v);
        // A missing parameter must come with a null pointer; this odd text makes comparisons with
        // "<missing>" fail.
        if (status == CLI_ERR_NOT_FOUND && v)
            out = "<missing but not null>";
        free(v);
        return out;
    }

    std::string dir_, path_;
};
