# The upload object module links on its own: a small program built from it
# and the rest of the library's objects, without the library's own copy of
# the upload code, calls its entry points against no camera.
if(TARGET cal_upload)
  add_executable(cal_upload_link
    ${CMAKE_CURRENT_SOURCE_DIR}/cal_upload_link/main.cpp
    $<TARGET_OBJECTS:cal_upload>
    $<FILTER:$<TARGET_OBJECTS:qx_core_objs>,EXCLUDE,/cal_upload\\.cpp\\.o$>
    $<TARGET_OBJECTS:qx_runtime_objs>)
  target_include_directories(cal_upload_link PRIVATE ${QX_API_DIR} ${QX_INTERNAL_DIR})
  target_link_libraries(cal_upload_link PRIVATE qx_yuv Threads::Threads)
  add_test(NAME cal_upload_link COMMAND ${QX_NETNS_RUN} $<TARGET_FILE:cal_upload_link>)
  set_tests_properties(cal_upload_link PROPERTIES TIMEOUT 60)
endif()
