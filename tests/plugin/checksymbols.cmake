# Checks the plugin file's dynamic symbols: it imports the transport library's two entry points
# by their plain names, depends on the transport library by its soname, and exports Qt's plugin
# entry points.
# Run as: cmake -DPLUGIN=<file> -DREADELF=<readelf> -DTRANSPORT_SONAME=<name>
#               "-DPLUGIN_ENTRY_POINTS=<names>" -P checksymbols.cmake
execute_process(COMMAND ${READELF} --wide --dyn-syms ${PLUGIN}
    OUTPUT_VARIABLE symbols RESULT_VARIABLE status)
if(NOT status EQUAL 0)
    message(FATAL_ERROR "readelf failed on ${PLUGIN}")
endif()
execute_process(COMMAND ${READELF} --wide --dynamic ${PLUGIN} OUTPUT_VARIABLE dynamic)

foreach(name CreateExportObj DestroyExportObj)
    if(NOT symbols MATCHES "FUNC +GLOBAL +DEFAULT +UND +${name}\n")
        message(FATAL_ERROR "${name} is not imported undecorated")
    endif()
endforeach()
foreach(name IN LISTS PLUGIN_ENTRY_POINTS)
    if(NOT symbols MATCHES "FUNC +GLOBAL +DEFAULT +[0-9]+ +${name}\n")
        message(FATAL_ERROR "${name} is not exported")
    endif()
endforeach()
string(REPLACE "." "\\." soname_pattern "${TRANSPORT_SONAME}")
if(NOT dynamic MATCHES "\\(NEEDED\\) +Shared library: \\[${soname_pattern}\\]")
    message(FATAL_ERROR "the plugin does not depend on ${TRANSPORT_SONAME} by name")
endif()
# Nothing of the plugin's own classes is exported.
if(symbols MATCHES "[0-9]+ +_ZN[0-9]*(KivPlugin|Kivdealer|KivGoogleDealer|KivTessarineDealer)")
    message(FATAL_ERROR "the plugin exports its internals")
endif()
message(STATUS "plugin symbols are as expected")
