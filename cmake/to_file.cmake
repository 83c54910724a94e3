# cmake -DTOOL=program -DARGS=a;b;c -DOUTPUT=file -P to_file.cmake: runs the program with
# those arguments and writes what it prints to the file, with no shell between: a path
# may hold spaces or any character a shell would read.
execute_process(COMMAND "${TOOL}" ${ARGS} OUTPUT_FILE "${OUTPUT}" RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  file(REMOVE "${OUTPUT}")
  message(FATAL_ERROR "${TOOL} ${ARGS}: ${status}")
endif()
