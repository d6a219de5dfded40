// Linked into every target of a fuzzing build: a firmware crash (a failed check, an assertion,
// abort) ends in a trap after its report, so libFuzzer sees the crash and keeps the input that
// caused it. Without it the crash path exits quietly and the input is lost.
extern "C" void ruvo_crash_handler(void) {
    __builtin_trap();
}
