// What a terminal sends to a shell: bytes through the key parser into the line editor, its
// history and its completions, screen bytes back. A byte 0xFF stands for 10 ms of silence (an
// Escape alone becomes the Esc key). Commands typed and run print their arguments. Whatever the
// bytes, the shell keeps answering: after the input, Ctrl-C brings a prompt back, unless the input
// ended the shell (Ctrl-D or "exit").
#include "cli_test_harness.h"

#include <stdlib.h>
#include <string.h>

#include <string>

#include <ruvo/core/semaphore.h>

namespace {

void print_args(PipeSide*, RuvoString* args, void*) {
    printf("args [%s]\r\n", ruvo_string_get_cstr(args));
}

CliRegistry* g_registry = nullptr;

/* The shell's owner, kept for every input: it makes and starts each input's shell, joins and
 * frees it, as the tests' ShellRun does on a thread started for each. */
harness::KeptThread& owner() {
    static harness::KeptThread* thread = new harness::KeptThread("ShellOwner", 4096);
    return *thread;
}

/* A shell on the peer end of a terminal, for one input. The owner joins only once the input is
 * over: a join polls every other tick, and polling through the whole input would wake the owner
 * on every tick the input moves (most of a run's time). */
class Shell {
  public:
    Shell() : terminal_(4096), input_over_(ruvo_semaphore_alloc(1, 0)) {
        body_ = [this] {
            CliShell* shell =
                cli_shell_alloc(cli_test::test_motd, nullptr, terminal_.peer(), g_registry, nullptr);
            cli_shell_free_pipe_on_exit(shell);
            cli_shell_start(shell);
            shell_.store(shell);
            ruvo_semaphore_acquire(input_over_, RuvoWaitForever);
            cli_shell_join(shell);
            cli_shell_free(shell);
        };
        if (!owner().hand(&body_))
            abort();
        for (int i = 0; i < 2000 && !shell_.load(); i++)
            harness::settle();
    }
    /* A shell still running ends when its terminal goes away. */
    ~Shell() {
        terminal_.close();
        ruvo_semaphore_release(input_over_);
        for (uint32_t i = 0; i < 3000 && !owner().done(); i++)
            harness::advance(1);
        if (!owner().done())
            abort();
        ruvo_semaphore_free(input_over_);
    }
    cli_test::Terminal& terminal() {
        return terminal_;
    }
    /* The shell frees its end of the pipe as it exits (Ctrl-D, "exit"). */
    bool ended() {
        return pipe_state(terminal_.side()) == PipeStateBroken;
    }

  private:
    cli_test::Terminal terminal_;
    RuvoSemaphore* input_over_;
    std::function<void()> body_;
    std::atomic<CliShell*> shell_{nullptr};
};

} // namespace

/* The kernel, the registry and the threads' leftovers live as long as the process. */
extern "C" const char* __lsan_default_options() {
    return "detect_leaks=0";
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    harness::keep_to_one_cpu();
    cli_test::start_kernel();
    cli_test::on_thread([] {
        g_registry = cli_registry_alloc();
        for (const char* name : {"echo", "free", "free_blocks", "uptime", "log", "top"})
            cli_registry_add_command_ex(g_registry, name, 0, print_args, nullptr, 2048);
    });
    owner();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 512)
        return 0;
    Shell run;
    cli_test::Terminal& terminal = run.terminal();
    std::string screen = terminal.read();
    for (uint32_t i = 0; i < 200 && screen.find(">: ") == std::string::npos; i++) {
        harness::advance(1);
        screen += terminal.read();
    }
    if (screen.find(">: ") == std::string::npos)
        abort();

    std::string chunk;
    auto flush = [&] {
        if (!chunk.empty() && !run.ended()) {
            pipe_send(terminal.side(), chunk.data(), chunk.size());
            chunk.clear();
        }
        terminal.read();
    };
    for (size_t i = 0; i < size; i++) {
        if (data[i] == 0xFF) {
            flush();
            harness::advance(10);
            terminal.read();
        } else {
            chunk.push_back((char)data[i]);
        }
    }
    flush();
    /* A sequence cut short ends with the silence; then Ctrl-C, twice (an open completion grid
     * takes the first). */
    harness::advance(20);
    terminal.read();
    if (run.ended())
        return 0;
    std::string after;
    for (int round = 0; round < 2 && !run.ended(); round++) {
        pipe_send(terminal.side(), "\x03", 1);
        for (uint32_t i = 0; i < 500 && !run.ended(); i++) {
            after += terminal.read();
            if (after.find(">: ") != std::string::npos)
                return 0;
            harness::advance(1);
        }
    }
    if (!run.ended())
        abort();
    return 0;
}
