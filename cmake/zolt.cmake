# Shared build settings of every target of the project.

add_library(zolt_warnings INTERFACE)
target_compile_options(zolt_warnings INTERFACE -Wall -Wextra -Wno-unused-parameter
    $<$<BOOL:${ZOLT_WERROR}>:-Werror>)

add_compile_options(-fno-pie -g)
add_link_options(-no-pie)

# zolt_firmware_executable(<target>): the C allocation calls of everything linked statically go
# to the firmware heap, and formatted output to the system's printf engine, as on the chip.
function(zolt_firmware_executable target)
    target_link_libraries(${target} PRIVATE ruvo_heap_wrap ruvo_print_wrap)
endfunction()

# Every test runs with a temporary folder of its own, removed when it ends.
set(ZOLT_TEST_RUNNER "${CMAKE_CURRENT_LIST_DIR}/../tools/test/in_own_tmpdir")

# Sanitizer builds run everything several times slower: the simulator tests' real-time bounds
# (ZOLT_TEST_SLOWDOWN, read by zoltsim.py) and every test's ctest limit stretch by one factor.
set(zolt_slowdown 1)
if(ZOLT_SANITIZER STREQUAL "address")
    set(zolt_slowdown 3)
elseif(ZOLT_SANITIZER STREQUAL "thread")
    set(zolt_slowdown 5)
endif()

# zolt_add_gtest(<name> SOURCES ... LIBS ...): one GoogleTest binary registered with CTest.
function(zolt_add_gtest name)
    cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
    add_executable(${name} ${T_SOURCES})
    target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock zolt_warnings)
    zolt_firmware_executable(${name})
    set_target_properties(${name} PROPERTIES CROSSCOMPILING_EMULATOR "${ZOLT_TEST_RUNNER}")
    math(EXPR timeout "120 * ${zolt_slowdown}")
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT ${timeout})
endfunction()

# Adds every immediate subfolder that has a CMakeLists.txt, in name order.
function(zolt_add_subdirs)
    file(GLOB children LIST_DIRECTORIES true RELATIVE "${CMAKE_CURRENT_SOURCE_DIR}"
        "${CMAKE_CURRENT_SOURCE_DIR}/*")
    list(SORT children)
    foreach(child ${children})
        if(IS_DIRECTORY "${CMAKE_CURRENT_SOURCE_DIR}/${child}"
           AND EXISTS "${CMAKE_CURRENT_SOURCE_DIR}/${child}/CMakeLists.txt")
            add_subdirectory(${child})
        endif()
    endforeach()
endfunction()

# A fuzzing build builds only the fuzz targets (and what they link); `fuzz_targets.list` in the
# build folder names each with its binary and seed corpus for `./zolt fuzz`.
if(ZOLT_FUZZ)
    add_custom_target(zolt_fuzz_targets)
    file(WRITE "${CMAKE_BINARY_DIR}/fuzz_targets.list" "")
    # The firmware heap and the kernel under it go without coverage (not without the
    # sanitizers): every allocation passes the kernel's lock, whose traced compares took about a
    # third of a run of a parse-and-print target, and their paths are features of no input.
    add_compile_options(
        "-fsanitize-coverage-ignorelist=${CMAKE_CURRENT_LIST_DIR}/../tools/fuzz/coverage_ignore.txt")
endif()

# zolt_add_fuzz_target(<name> SOURCES ... LIBS ... CORPUS <folder>): a libFuzzer target
# (LLVMFuzzerTestOneInput) for a parser of outside input, with its seed corpus in the repository.
# In ordinary builds it links a driver that replays the corpus once, registered with CTest as
# fuzz_replay_<name>; a fuzzing build (ZOLT_FUZZ) links libFuzzer instead.
# Captured here: inside the function CMAKE_CURRENT_LIST_DIR is the caller's folder.
set(ZOLT_FUZZ_CRASH_TRAP "${CMAKE_CURRENT_LIST_DIR}/../tools/fuzz/fuzz_crash_trap.cpp")
function(zolt_add_fuzz_target name)
    cmake_parse_arguments(F "" "CORPUS" "SOURCES;LIBS" ${ARGN})
    get_filename_component(F_CORPUS "${F_CORPUS}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
    add_executable(${name} ${F_SOURCES})
    target_link_libraries(${name} PRIVATE ${F_LIBS} zolt_warnings)
    zolt_firmware_executable(${name})
    if(ZOLT_FUZZ)
        target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
        target_sources(${name} PRIVATE "${ZOLT_FUZZ_CRASH_TRAP}")
        target_link_options(${name} PRIVATE -fsanitize=fuzzer)
        add_dependencies(zolt_fuzz_targets ${name})
        file(APPEND "${CMAKE_BINARY_DIR}/fuzz_targets.list"
            "${name}\t${CMAKE_CURRENT_BINARY_DIR}/${name}\t${F_CORPUS}\n")
    else()
        target_link_libraries(${name} PRIVATE zolt_fuzz_replay)
        add_test(NAME fuzz_replay_${name} COMMAND ${ZOLT_TEST_RUNNER} $<TARGET_FILE:${name}>
            ${F_CORPUS})
        set_tests_properties(fuzz_replay_${name} PROPERTIES TIMEOUT 120)
    endif()
endfunction()
