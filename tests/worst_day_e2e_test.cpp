// SPDX-License-Identifier: MIT
// The worst day, on the simulated device: no process can be created (a
// pids cgroup at its limit) or the restart asked for never comes. The
// daemon's remedies must still happen, without a shell.

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <vector>

#include "device.h"
#include "sandbox_guard.h"

using namespace device;

namespace {
// kB of the daemon's pages kept from its commands' forks that are no
// thread's stack (no guard page right below), from its smaps.
long kept_words_kb(int pid) {
    long kept = 0;
    unsigned long guard_end = 0;  // the end of the last guard page (---p) before
    for (const mapping& m : smaps(pid)) {
        unsigned long from = 0, to = 0;
        char perms[8] = {0};
        sscanf(m.head.c_str(), "%lx-%lx %4s", &from, &to, perms);
        if (field(m, "VmFlags").find(" dc") != std::string::npos && guard_end != from)
            kept += static_cast<long>((to - from) / 1024);
        if (std::string(perms) == "---p") guard_end = to;
    }
    return kept;
}

class WorstDay : public device::Test {
protected:
    void TearDown() override {
        release_processes();
        device::Test::TearDown();
        unbind_all();
    }
    bool says(const std::string& words) { return (said = system_log_said()).find(words) != std::string::npos; }
    // The daemon started, low on memory, every thread waiting.
    void start_low(double rate = 0) {
        set_meminfo(5000, 1000, 4000);
        write_file(mark_path, "50000\n");
        start_options opts;
        opts.time_rate = rate;
        pid = start(opts);
        ASSERT_TRUE(flag_raised());
        ASSERT_TRUE(wait_until([] { return queue_id() >= 0; }, 10));
        ASSERT_TRUE(settled(pid));
    }
    void no_more_processes() {
        if (!hold_processes(pid)) GTEST_SKIP() << "no pids cgroup here";
    }
    // Restarted without a shell: the marker written by the daemon itself,
    // nothing left aside, init asked, and no reboot command run.
    void expect_restart_through_init() {
        ASSERT_TRUE(wait_until([] { return init_terms() >= 1; }, 20)) << log();
        EXPECT_EQ(read_file(marker_path), "1\n");
        EXPECT_TRUE(files_aside().empty()) << files_aside()[0];
        EXPECT_EQ(reboot_calls(), 0);
        EXPECT_TRUE(running(pid));
    }

    std::string said;
};
}  // namespace

TEST_F(WorstDay, NoProcessForAGrantedRequest) {
    start_low();
    no_more_processes();
    ASSERT_TRUE(send_message(1, "reboot please"));
    expect_restart_through_init();
    EXPECT_TRUE(says("restarting: reboot request granted")) << said;
    // The record follows the marker the daemon wrote itself.
    std::string record = read_file("/plorn_etc/reboot_cause.txt");
    EXPECT_EQ(device::matches(record, "^cause=request figure=10000 mark=10000 uptime=[0-9]+ version="
                                      CHECK_MEM_VERSION "\n$").size(), 1u) << record;
}

// A reboot whose shell started but never ran reboot (it crashed on a
// refused allocation, or could not run it) asked nothing of init: init is
// asked at once, not by the direct restart 60 s later.
TEST_F(WorstDay, ARebootThatDidNotRunAsksInitAtOnce) {
    start_low();
    fake_tool("reboot", "kill -SEGV $$\n");
    ASSERT_TRUE(send_message(1, "reboot please"));
    ASSERT_TRUE(wait_until([] { return init_terms() >= 1; }, 20)) << log();
    EXPECT_TRUE(says("reboot did not run (")) << said;
    EXPECT_EQ(read_file(marker_path), "1\n");
    ASSERT_TRUE(settled(pid));
    unbind_all();
    fake_tool("reboot", "exit 127\n");
    ASSERT_TRUE(send_message(1, "again"));
    ASSERT_TRUE(wait_until([] { return init_terms() >= 2; }, 20)) << log();
    EXPECT_TRUE(says("reboot did not run (status 127): init asked with SIGTERM")) << said;
}

TEST_F(WorstDay, NoProcessWhenTheApplicationIsGone) {
    REQUIRE_FAKETIME();
    start_options fast;
    fast.time_rate = 30;
    pid = start(fast);
    ASSERT_TRUE(wait_until([] { return count_lines(log(), "app exist") >= 1; }, 10));
    ASSERT_TRUE(settled(pid));
    no_more_processes();
    // The check file left by an rm that could not start must not pass
    // for this check's listing.
    write_file(check_path, "root 1 0 /plorn/quillamont\n");
    stop_apps();
    expect_restart_through_init();
    EXPECT_TRUE(says("restarting: no process listing (no process could be started for it)")) << said;
    EXPECT_EQ(count_lines(log(), "app exist"), 1);
}

// A low whose rewrite did not complete (mv fails: the shell's rename never
// happens) is kept, and stored by the next rewrite that completes although
// later figures are higher; or by the restart's own write of the marker.
TEST_F(WorstDay, ALowThatCouldNotBeStoredIsNotLost) {
    REQUIRE_FAKETIME();
    start_low(30);
    auto break_mv = [] {
        std::string found = run("command -v mv").output;
        char real[PATH_MAX] = {};
        ASSERT_NE(realpath(found.substr(0, found.find('\n')).c_str(), real), nullptr) << found;
        bind_over("/bin/false", real);
    };
    // Two samples of the figure just set, and the second one's rewrite
    // ended, so that mv is not mended under a rewrite in progress.
    auto sampled_twice = [this] {
        int seen = samples();
        return wait_until([seen] { return samples() >= seen + 2; }, 10) && settled(pid);
    };
    break_mv();
    set_meminfo(3000, 1000, 2000);
    ASSERT_TRUE(sampled_twice());
    EXPECT_EQ(read_file(mark_path), "10000\n");
    set_meminfo(4000, 1000, 3000);
    unbind_all();
    ASSERT_TRUE(sampled_twice());
    EXPECT_EQ(read_file(mark_path), "6000\n") << "the lowest figure not yet stored, not the last";

    break_mv();
    set_meminfo(2000, 500, 500);
    ASSERT_TRUE(sampled_twice());
    ASSERT_TRUE(send_message(1, "reboot please"));
    ASSERT_TRUE(wait_until([] { return reboot_calls() >= 1; }, 10));
    EXPECT_EQ(marker_at_first_reboot(), "1\n") << "the marker's shell could not rename either";
    EXPECT_EQ(read_file(mark_path), "3000\n") << "written before the marker";
}

// The fake reboot returns, as a reboot does whose init never acts: once
// init's time has passed since reboot was asked, the daemon tries
// reboot(2), which the sandbox refuses. A second cause meanwhile, whose
// marker works on, does not put it off. The loops go on. Meanwhile the
// commands' children share the daemon's memory until their exec: the last
// resort, armed and looking once a second, faults no page in (after a
// fork, its first write to each page would; on the device, a new page
// from reclaim, which may wait on the flash the child's exec waits on).
TEST_F(WorstDay, ARestartThatDoesNotComeIsMadeDirectly) {
    REQUIRE_FAKETIME();
    const double rate = 30, bound_s = 60;
    start_low(rate);
    // Made in this order: the main thread, the listener, the watch, the
    // last resort.
    std::string task = "/proc/" + std::to_string(pid) + "/task/";
    std::istringstream listed(run("ls " + task).output);
    std::vector<long> tids;
    for (long tid = 0; listed >> tid;) tids.push_back(tid);
    std::sort(tids.begin(), tids.end());
    ASSERT_GE(tids.size(), 4u);
    std::string last_resort = task + std::to_string(tids[3]) + "/stat";
    auto minor_faults = [&] {
        std::string stat = read_file(last_resort.c_str());
        std::istringstream fields(stat.substr(stat.rfind(')') + 2));
        std::string field;
        for (int i = 3; i <= 10; ++i) fields >> field;
        return field;
    };
    double decided = monotonic_s();
    ASSERT_TRUE(send_message(1, "reboot please"));
    ASSERT_TRUE(wait_until([] { return reboot_calls() >= 1; }, 10));
    std::string faults = minor_faults();
    // The second cause's marker works for 90 s of the daemon's time (2 s
    // of real time, twice).
    fake_tool("sync", "read up rest </proc/uptime; end=$((${up%.*}${up#*.} + 300))\n"
                      "while read up rest </proc/uptime; [ \"${up%.*}${up#*.}\" -lt $end ]; do :; done\n");
    stop_apps();
    ASSERT_TRUE(wait_until([this] { return says("reboot(2) refused: no CAP_SYS_BOOT"); }, 30)) << said;
    EXPECT_GE((monotonic_s() - decided) * rate, bound_s - 3) << "tried before the bound";
    // Under the sanitizers the commands' children are forks.
    if (!CHECK_MEM_SANITIZED) {
        EXPECT_EQ(minor_faults(), faults) << "the last resort's pages were copied for a command";
    }
    // So out of the child's commit charge too: the last resort's words
    // and the flash reader's, though no flash is read here.
    if (!CHECK_MEM_SANITIZED && !emulated()) {
        EXPECT_GE(kept_words_kb(pid), 32) << "a page of words goes into each command's fork";
    }
    std::string direct = "<26>check_mem[" + std::to_string(pid) + "]: restarting directly with reboot(2): still running"
                         " 60 s after reboot was asked (request)";
    size_t direct_at = said.find(direct);
    EXPECT_NE(direct_at, std::string::npos) << "the first cause's deadline was put off: " << said;
    EXPECT_LT(said.find("restarting: /plorn/quillamont is not in the process listing"), direct_at)
        << "no second cause before the deadline: " << said;
    EXPECT_EQ(init_terms(), 0) << "reboot ran, so init is not asked";
    ASSERT_TRUE(settled(pid));
    std::string granted = "restarting: reboot request granted";
    ASSERT_TRUE(send_message(1, "again"));
    EXPECT_TRUE(wait_until([&] { return says(granted) && said.find(granted) != said.rfind(granted); }, 10))
        << "the listener goes on";
    int seen = samples();
    EXPECT_TRUE(wait_until([seen] { return samples() > seen; }, 10)) << "the sampling goes on";
}

// The storage of /plorn_etc answers nothing: every thread that touches it
// waits in the kernel, the sampling loop's among them, and the application
// watch, once its listing overran, inside the marker's first look. The
// last resort, armed at that decision on a thread of its own, restarts all
// the same, without reboot or init: at its deadline; sooner where the
// device's own line shows it holding requests that it never completes.
// And where the watch itself is held in its own read of the check file,
// before any decision, the last resort decides; a read that returns, the
// application running, withdraws that decision before reboot(2).
TEST_F(WorstDay, AStorageThatAnswersNothingStillRestarts) {
    REQUIRE_FAKETIME();
    const double rate = 30;
    enum { no_line, own_line, check_file } phases[] = {no_line, own_line, check_file};
    for (auto phase : phases) {
        SCOPED_TRACE(phase == no_line ? "no line of its own" : phase == own_line ? "the device's own line" : "the check file");
        if (phase != no_line) {
            stop(pid);
            reset();
        }
        if (phase == own_line) set_state_storage(120, true);
        start_options fast;
        fast.time_rate = rate;
        fast.hang_check_file = phase == check_file;
        pid = start(fast);
        ASSERT_TRUE(wait_until([] { return count_lines(log(), "app exist") >= 1; }, 10));
        ASSERT_TRUE(settled(pid));
        std::string main_thread = "/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/stat";
        bool sampling_held = false;
        double decided = 0;
        const char* decision = phase == check_file ? "restarting: no process listing (its file did not answer within 30 s)"
                                                   : "restarting: the process listing did not end";
        size_t past_withdrawn = 0;  // in said, past a decision that was withdrawn
        auto restarted = [&] {
            sampling_held = sampling_held || read_file(main_thread.c_str()).find(") D ") != std::string::npos;
            if (decided == 0 && says(decision) && said.find(decision, past_withdrawn) != std::string::npos)
                decided = monotonic_s();
            return says("reboot(2) refused: no CAP_SYS_BOOT");
        };
        if (phase == check_file) {
            // The watch's look at the storage comes every 30 s of real time.
            hang_check_file();
            ASSERT_TRUE(wait_until([&] { return says(decision); }, 45)) << said;
            int checks = count_lines(log(), "app exist");
            release_check_file();
            ASSERT_TRUE(wait_until([&] { return count_lines(log(), "app exist") > checks; }, 10)) << log();
            EXPECT_TRUE(wait_until([&] {
                return says("restart withdrawn: the process listing's file answered, and /plorn/quillamont is running");
            }, 5)) << said;
            ASSERT_TRUE(settled(pid));
            EXPECT_EQ(said.find("restarting directly"), std::string::npos) << "not withdrawn before reboot(2): " << said;
            EXPECT_EQ(reboot_calls() + init_terms(), 0);
            // Held for good this time.
            past_withdrawn = said.find(decision) + 1;
            hang_check_file();
            ASSERT_TRUE(wait_until(restarted, 45)) << said;
        } else {
            storage_silent silent("/plorn_etc");
            if (!silent.ok()) GTEST_SKIP() << "no FUSE here to make a storage that answers nothing";
            ASSERT_TRUE(wait_until(restarted, 30)) << said;
            EXPECT_TRUE(sampling_held) << "the sampling loop never waited on the storage";
        }
        double took = (monotonic_s() - decided) * rate;
        std::string why = phase == own_line ? "the storage of /plorn_etc completed nothing for 30 s (listing)"
                                            : "still running 60 s after the restart was decided (listing)";
        EXPECT_NE(said.find("restarting directly with reboot(2): " + why), std::string::npos) << said;
        EXPECT_GE(took, phase == own_line ? 28 : 57) << "before the bound";
        EXPECT_EQ(reboot_calls(), 0) << "handed to reboot";
        EXPECT_EQ(init_terms(), 0) << "handed to init";
    }
}
