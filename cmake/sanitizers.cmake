# Sanitizer and fuzzing builds.
#
#   -DKIV_SANITIZE="address;undefined"   ASan with LeakSanitizer, and UBSan
#   -DKIV_SANITIZE=thread                TSan
#   -DKIV_BUILD_FUZZERS=ON               the libFuzzer targets in tests/fuzz (clang only)
#
# The flags go on everything the build compiles and links, so the plugin, the transport
# libraries and every test carry the same instrumentation. Qt and the system libraries stay
# uninstrumented: tests/sanitizers holds what that costs (suppressions) and how to run the tests.

set(KIV_SANITIZE "" CACHE STRING
    "Sanitizers to build with, a list: address;undefined, or thread (empty for none)")
option(KIV_BUILD_FUZZERS "Build the libFuzzer targets in tests/fuzz (needs clang)" OFF)

if(KIV_SANITIZE)
    if("thread" IN_LIST KIV_SANITIZE AND ("address" IN_LIST KIV_SANITIZE
                                          OR "leak" IN_LIST KIV_SANITIZE))
        message(FATAL_ERROR "KIV_SANITIZE: thread cannot be combined with address or leak")
    endif()
    list(JOIN KIV_SANITIZE "," kiv_sanitize_list)
    # Whole stacks in every report, and a report that stops the program instead of carrying on,
    # so that a test with a finding fails whatever the run-time options say.
    add_compile_options(-fsanitize=${kiv_sanitize_list} -fno-omit-frame-pointer
                        -fno-optimize-sibling-calls -fno-sanitize-recover=all)
    add_link_options(-fsanitize=${kiv_sanitize_list})
    if("undefined" IN_LIST KIV_SANITIZE)
        # The vptr check needs the type_info of every polymorphic class it meets, and a host
        # compiled against kivinterface.h alone has none for KivInterface: its key function is
        # in the plugin's moc output.
        add_compile_options(-fno-sanitize=vptr)
    endif()
    message(STATUS "Kiv: sanitizers ${kiv_sanitize_list}")
endif()

if(KIV_BUILD_FUZZERS AND NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(WARNING "KIV_BUILD_FUZZERS needs clang; the fuzz targets are built as replay "
                    "programs only")
endif()
