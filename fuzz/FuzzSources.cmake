# What each fuzz program of targets/ is made of: the libraries it links
# (fuzz_libraries_<name>; TARSEL_FUZZ_LIBRARIES when unset) and the parser
# files compiled into it (fuzz_sources_<name>, relative to the source tree).
# Read by fuzz/CMakeLists.txt, which builds the programs with clang, and by
# the top-level CMakeLists.txt, which compiles the listed files in every build
# so that a file that moved fails the normal build instead of scripts/fuzz.
# Targets whose parsers live low in the tree link only the library that holds
# them (with what it depends on), so they build and start without the rest.
set(fuzz_libraries_engine_record foundation)
set(fuzz_libraries_stored_text foundation)
set(fuzz_libraries_socket_frame foundation)
set(fuzz_libraries_json foundation)
set(fuzz_libraries_inotify_records platform)
set(fuzz_libraries_fanotify_records platform)
set(fuzz_libraries_listing_lines daemon_database)
set(fuzz_libraries_schedule_items foundation)
# Parsers of the daemon libraries that stand on foundation alone are compiled
# into their program from their own few files, so the program builds in
# seconds instead of waiting for the whole library chain.
set(fuzz_libraries_engine_lines foundation)
set(fuzz_sources_engine_lines daemon/operations/engine/EngineErrorLines.cpp daemon/operations/engine/EngineLinkRecord.cpp
  daemon/operations/engine/EngineText.cpp
  daemon/operations/errors/TarselOperationErrorDataModel.cpp)
set(fuzz_libraries_engine_output foundation)
set(fuzz_sources_engine_output daemon/operations/progress/TarselCoreOperationOutputParserController.cpp
  daemon/operations/engine/EngineLineAssembler.cpp daemon/operations/engine/EngineRecordRules.cpp daemon/operations/engine/EngineText.cpp
  daemon/operations/progress/TarselCoreOperationParserDelegate.cpp daemon/operations/progress/TarselCoreOperationProgressModel.cpp
  daemon/operations/errors/TarselOperationErrorDataModel.cpp)
set(fuzz_libraries_day_log platform foundation)
set(fuzz_sources_day_log daemon/schedule_logs/ProfileFiles.cpp
  daemon/schedule_logs/logs/LogParseOperation.cpp daemon/schedule_logs/logs/LogNode.cpp daemon/schedule_logs/logs/LogsText.cpp
  daemon/core/accounts/ScopedUserRights.cpp)
set(fuzz_libraries_feed foundation)
set(fuzz_sources_feed monitor/core/link/MervoEventsXMLParser.cpp)

# Every file named above, as absolute paths.
set(fuzz_all_parser_sources "")
get_cmake_property(_fuzz_variables VARIABLES)
foreach(_variable ${_fuzz_variables})
  if(_variable MATCHES "^fuzz_sources_")
    foreach(_part ${${_variable}})
      list(APPEND fuzz_all_parser_sources "${CMAKE_SOURCE_DIR}/${_part}")
    endforeach()
  endif()
endforeach()
list(REMOVE_DUPLICATES fuzz_all_parser_sources)
foreach(_source ${fuzz_all_parser_sources})
  if(NOT EXISTS "${_source}")
    message(FATAL_ERROR "fuzz/FuzzSources.cmake names a file that does not exist: ${_source}")
  endif()
endforeach()
