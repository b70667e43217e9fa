# Every C example of the README compiles against the installed header and
# library and runs against the emulator, in a network namespace of its own.
if(TARGET qx_emulator)
  add_test(NAME readme_examples
    COMMAND ${QX_NETNS_RUN} ${CMAKE_CURRENT_SOURCE_DIR}/readme/check_readme_examples.sh
            ${PROJECT_BINARY_DIR} ${PROJECT_SOURCE_DIR}/README.md)
  set_tests_properties(readme_examples PROPERTIES TIMEOUT 600 RUN_SERIAL ON)
endif()
