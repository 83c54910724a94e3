# Included by ctest after the discovered tests are defined (see CMakeLists.txt). The large
# tests read files of hundreds of megabytes and the valgrind ones run the program under
# memcheck, both many times slower than the rest: their timeouts are longer.
# Each large test writes or allocates half a gigabyte and more: one at a time, so that
# they never run side by side on a small machine.
if(large_file_tests_TESTS)
  set_tests_properties(${large_file_tests_TESTS} PROPERTIES LABELS "e2e;large" TIMEOUT 600
                       RESOURCE_LOCK large_memory)
endif()
if(large_tally_tests_TESTS)
  set_tests_properties(${large_tally_tests_TESTS} PROPERTIES LABELS "unit;large" TIMEOUT 600
                       RESOURCE_LOCK large_memory)
endif()
if(cli_tests_under_valgrind_TESTS)
  set_tests_properties(${cli_tests_under_valgrind_TESTS} PROPERTIES LABELS "e2e;valgrind"
                       TIMEOUT 600)
endif()
if(corpus_tests_TESTS)
  set_tests_properties(${corpus_tests_TESTS} PROPERTIES LABELS "e2e;corpus")
endif()
