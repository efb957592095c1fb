# Whether every translation of the widgets holds exactly the texts the code has, all translated:
# lupdate run over the sources into a copy of each .ts finds nothing new and nothing gone. Run as
#   cmake -DLUPDATE=<lupdate> -DSOURCE_DIR=<widgets/> -DWORK_DIR=<dir> "-DTRANSLATIONS=<ts...>"
#         -P translationscurrent.cmake
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})
foreach(ts IN LISTS TRANSLATIONS)
    get_filename_component(name ${ts} NAME)
    set(copy ${WORK_DIR}/${name})
    file(COPY ${SOURCE_DIR}/${ts} DESTINATION ${WORK_DIR})
    file(READ ${copy} before)
    string(REGEX MATCHALL "<message" messages_before "${before}")
    list(LENGTH messages_before count_before)
    execute_process(COMMAND ${LUPDATE} -locations none -no-obsolete ${SOURCE_DIR} -ts ${copy}
        RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
    if(NOT result EQUAL 0)
        message(FATAL_ERROR "lupdate failed on ${name}:\n${output}")
    endif()
    file(READ ${copy} after)
    string(REGEX MATCHALL "<message" messages_after "${after}")
    list(LENGTH messages_after count_after)
    if(after MATCHES "type=\"unfinished\"")
        message(FATAL_ERROR "${name} lacks translations of texts in the code (run the target "
            "kivwidgets_lupdate and translate them):\n${output}")
    endif()
    if(NOT count_after EQUAL count_before)
        message(FATAL_ERROR "${name} holds ${count_before} texts, the code ${count_after} (run "
            "the target kivwidgets_lupdate)")
    endif()
endforeach()
file(REMOVE_RECURSE ${WORK_DIR})
message(STATUS "the translations hold every text of the code")
