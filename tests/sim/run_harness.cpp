/*
 * Runs the daemon's main inside the test process and gathers what it left behind. run_skavreld
 * checks the prefix, clears globals that an earlier run may have changed, lays out a writable
 * argument block and calls skavrel_main with its output captured; a simulated exit, exec or fatal
 * signal arrives as an Ended exception. Afterwards the block is copied out and environ is put
 * back, so that runs can follow one another in one process.
 */
#include "sim/run_harness.h"

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <gtest/gtest.h>
#include <unistd.h>

#include "daemon/hotplug.h"
#include "daemon/skavrel.h"
#include "util/title.h"
#include "discovery/scan.h"
#include "disk/thing.h"
#include "util/log.h"

namespace sim {

void reset_daemon_globals() {
    if (thing_list) {
        GObject_delete(as_gobject(thing_list));
        thing_list = nullptr;
    }
    tw_count = 0;
    use_syslog = 1;
    // Comparing pointers tells the built-in default, which must not be freed, from a heap string;
    // resetting the pointer keeps a second reset from freeing it twice.
    if (email_address != kDefaultEmailAddress)
        std::free(email_address);
    email_address = const_cast<char*>(kDefaultEmailAddress);
    if (prefix != kDefaultPrefix)
        std::free(prefix);
    prefix = const_cast<char*>(kDefaultPrefix);
    optind = 0;  // full getopt reset
    title_argv = nullptr;
    title_end = nullptr;
    hotplug_reset();
}

namespace {

bool prefix_is_private(const std::vector<std::string>& args) {
    std::string last;
    // The last -p wins: "-p /tmp/a -p /usr" leaves /usr, which is refused. A final -p without a
    // value is ignored.
    for (std::size_t i = 0; i + 1 < args.size() && args[i] != "--"; i++)
        if (args[i] == "-p")
            last = args[++i];
    if (last.find("/..") != std::string::npos)
        return false;
    for (const std::string& tmp : {std::string("/tmp"), std::filesystem::temp_directory_path().string()})
        if (last.rfind(tmp + "/", 0) == 0)
            return true;
    return false;
}

}  // namespace

RunResult run_skavreld(SimMachine& m, const std::vector<std::string>& args) {
    if (!prefix_is_private(args)) {
        ADD_FAILURE() << "a run needs a -p prefix in its temporary directory";
        return {};
    }
    reset_daemon_globals();

    // Arguments and a small environment in one block, as execve lays them out.
    std::vector<std::string> strings{"skavreld"};
    strings.insert(strings.end(), args.begin(), args.end());
    std::vector<std::string> env{"PATH=/usr/bin:/bin", "SKAVRELD_TEST=1"};
    std::string block;
    for (const auto& s : strings)
        block += s + '\0';
    for (const auto& s : env)
        block += s + '\0';
    std::vector<char> mem(block.begin(), block.end());
    std::vector<char*> argv, envp;
    std::size_t pos = 0;
    // The step uses i - 1 because i has already moved on: "skavreld" takes 8 bytes and its NUL, so
    // the next argument starts at 9.
    for (std::size_t i = 0; i < strings.size(); i++, pos += strings[i - 1].size() + 1)
        argv.push_back(mem.data() + pos);
    argv.push_back(nullptr);
    for (std::size_t i = 0; i < env.size(); i++, pos += env[i - 1].size() + 1)
        envp.push_back(mem.data() + pos);
    envp.push_back(nullptr);

    char** saved_environ = environ;
    Installed installed(m);
    RunResult r;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    try {
        r.status = skavrel_main(static_cast<int>(strings.size()), argv.data(), envp.data());
        r.returned = true;
    } catch (const Ended& e) {
        r.how = e.how;
        r.status = e.status;
    }
    std::fflush(stdout);
    r.args.assign(mem.begin(), mem.end());
    r.out = testing::internal::GetCapturedStdout();
    r.err = testing::internal::GetCapturedStderr();

    // init_title replaced the environment with heap copies.
    if (environ != saved_environ) {
        for (char** e = environ; *e; e++)
            std::free(*e);
        std::free(environ);
        environ = saved_environ;
    }
    title_argv = nullptr;
    title_end = nullptr;
    return r;
}

}  // namespace sim
