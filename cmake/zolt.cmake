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

# zolt_add_gtest(<name> SOURCES ... LIBS ...): one GoogleTest binary registered with CTest.
function(zolt_add_gtest name)
    cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
    add_executable(${name} ${T_SOURCES})
    target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock zolt_warnings)
    zolt_firmware_executable(${name})
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120)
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
