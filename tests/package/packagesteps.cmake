# The steps of the package tests, for cmake -P scripts: installing a build, building the tiny
# host against an installed package, running it in a folder of its own.

function(run what)
    execute_process(COMMAND ${ARGN} RESULT_VARIABLE result OUTPUT_VARIABLE output
                    ERROR_VARIABLE output)
    if(NOT result EQUAL 0)
        message(FATAL_ERROR "${what} failed (${result}):\n${output}")
    endif()
    set(run_output "${output}" PARENT_SCOPE)
endfunction()

# The settings store, the data location and the journal of one run, in the work folder; no
# URL, so that the transport journals every operation.
function(isolated_environment out home)
    set(${out} ${CMAKE_COMMAND} -E env
        XDG_CONFIG_HOME=${home}/config XDG_DATA_HOME=${home}/data
        XDG_CACHE_HOME=${home}/cache XDG_RUNTIME_DIR=${home}/runtime
        AMBERVANE_JOURNAL=${home}/journal.jsonl QT_QPA_PLATFORM=offscreen
        --unset=AMBERVANE_GA3_URL --unset=AMBERVANE_GA4_URL --unset=AMBERVANE_REPORT_URL
        PARENT_SCOPE)
    file(MAKE_DIRECTORY ${home}/runtime)
    file(CHMOD ${home}/runtime DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
endfunction()

# Installs the build into the prefix; out: the files installed, relative to the prefix.
function(install_build out build prefix config)
    set(config_args)
    if(config)
        set(config_args --config ${config})
    endif()
    run("Installing ${build}" ${CMAKE_COMMAND} --install ${build} --prefix ${prefix} ${config_args})
    file(STRINGS ${build}/install_manifest.txt installed)
    set(relative)
    foreach(path IN LISTS installed)
        file(RELATIVE_PATH path ${prefix} ${path})
        list(APPEND relative ${path})
    endforeach()
    set(${out} ${relative} PARENT_SCOPE)
endfunction()

# Configures the tiny host as a host of qt_major asking for package, against the prefix.
# Extra arguments go to the configure step. result_out: the configure's exit code; output_out
# its output.
# The version the build gave the plugin, read from the header it generated (kivversion.h).
function(plugin_version version_out build)
    file(STRINGS ${build}/plugin/kivversion.h line REGEX "^#define KIV_VERSION_STRING \"")
    string(REGEX REPLACE "^#define KIV_VERSION_STRING \"([^\"]+)\".*$" "\\1" version "${line}")
    if(NOT version MATCHES "^[0-9]+\\.[0-9]+\\.[0-9]+\\.[0-9]+$")
        message(FATAL_ERROR "No plugin version in ${build}/plugin/kivversion.h: '${line}'")
    endif()
    set(${version_out} ${version} PARENT_SCOPE)
endfunction()

function(configure_tiny_host result_out output_out work prefix qt_major package)
    execute_process(COMMAND ${CMAKE_COMMAND} -S ${HOST_SOURCE_DIR} -B ${work}
        -G ${GENERATOR} -DCMAKE_PREFIX_PATH=${prefix}
        -DHOST_QT_MAJOR=${qt_major} -DKIV_PACKAGE=${package} ${ARGN}
        RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
    set(${result_out} ${result} PARENT_SCOPE)
    set(${output_out} "${output}" PARENT_SCOPE)
endfunction()

# Builds the configured tiny host and runs it in a home of its own: exactly the three records
# of its one report reach the journal, the GA3 event, the GA4 hit and the JSON document that
# tells a first start.
function(build_and_run_tiny_host work config)
    set(config_args)
    if(config)
        set(config_args --config ${config})
    endif()
    run("Building the tiny host" ${CMAKE_COMMAND} --build ${work} ${config_args})
    file(GLOB_RECURSE tiny_host ${work}/tinyhost ${work}/tinyhost.exe)
    list(FILTER tiny_host INCLUDE REGEX "/tinyhost(\\.exe)?$")
    if(NOT tiny_host)
        message(FATAL_ERROR "The tiny host was not built in ${work}")
    endif()
    list(GET tiny_host 0 tiny_host)

    set(home ${work}-home)
    file(REMOVE_RECURSE ${home})
    isolated_environment(environment ${home})
    run("The tiny host of ${work}" ${environment} ${tiny_host})

    file(STRINGS ${home}/journal.jsonl lines)
    list(LENGTH lines count)
    if(NOT count EQUAL 3)
        message(FATAL_ERROR "Expected 3 journal lines, got ${count}:\n${lines}")
    endif()
    set(expected
        [["operation":"sendGa3Event"]] [["productName":"PackageHost"]] [["category":"Package"]]
        [["operation":"sendGa4Hit"]] [[&tid=G-7&ep.ts_productname=PackageHost&ep.ts_productversion=3.1]]
        [["operation":"sendReportJson"]] [[\"entry\":\"install\"]] [[\"product\":\"PackageHost\"]])
    file(READ ${home}/journal.jsonl journal)
    foreach(text IN LISTS expected)
        string(FIND "${journal}" "${text}" position)
        if(position EQUAL -1)
            message(FATAL_ERROR "The journal lacks ${text}:\n${journal}")
        endif()
    endforeach()
endfunction()

# Fails unless the configure output holds the text, whitespace and line breaks aside.
function(expect_in_output output text)
    string(REGEX REPLACE "[ \t\r\n]+" " " flat "${output}")
    string(FIND "${flat}" "${text}" position)
    if(position EQUAL -1)
        message(FATAL_ERROR "Expected \"${text}\" in:\n${output}")
    endif()
endfunction()

# Builds the example application against the package in the prefix (extra arguments go to the
# configure step) and starts it in a home of its own, offscreen, with the consent granted so
# that nothing waits for an answer: it has to load the plugin, report and keep running until
# it is stopped after a few seconds.
function(build_and_start_example work prefix config)
    set(config_args)
    if(config)
        set(config_args --config ${config})
    endif()
    execute_process(COMMAND ${CMAKE_COMMAND} -S ${EXAMPLE_SOURCE_DIR} -B ${work} -G ${GENERATOR}
        -DCMAKE_PREFIX_PATH=${prefix} ${ARGN}
        RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
    if(NOT result EQUAL 0)
        message(FATAL_ERROR "Configuring the example failed (${result}):\n${output}")
    endif()
    run("Building the example" ${CMAKE_COMMAND} --build ${work} ${config_args})
    file(GLOB_RECURSE example ${work}/kivnotes ${work}/kivnotes.exe)
    list(FILTER example INCLUDE REGEX "/kivnotes(\\.exe)?$")
    if(NOT example)
        message(FATAL_ERROR "The example was not built in ${work}")
    endif()
    list(GET example 0 example)

    set(home ${work}-home)
    file(REMOVE_RECURSE ${home})
    isolated_environment(environment ${home})
    execute_process(COMMAND ${environment} KIV_CONSENT_DEFAULT=granted ${example}
        TIMEOUT 4 RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
    # Stopped by the timeout: it ran. Anything else is a start that failed.
    if(NOT result MATCHES "timeout")
        message(FATAL_ERROR "The example ended by itself (${result}):\n${output}")
    endif()
endfunction()
