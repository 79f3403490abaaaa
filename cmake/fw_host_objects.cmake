# Turns the firmware's host objects into the library the host programs link:
#  - `main` becomes `kestrel_fw_main`, so a test program can have its own main;
#  - `malloc` becomes `kestrel_fw_malloc`: the firmware's heap is the board's 1 KB arena;
#  - .data/.bss become kfw_data/kfw_bss, so a power-on can return exactly the
#    firmware's statics to their initial state.
# Inputs: OBJCOPY, AR, OBJS (list), OUT_DIR, OUT_LIB.
string(REPLACE "|" ";" OBJS "${OBJS}")
file(MAKE_DIRECTORY ${OUT_DIR})
set(renamed)
foreach(obj IN LISTS OBJS)
  get_filename_component(name ${obj} NAME)
  set(out ${OUT_DIR}/${name})
  execute_process(
    COMMAND ${OBJCOPY} --redefine-sym main=kestrel_fw_main --redefine-sym malloc=kestrel_fw_malloc
            --rename-section .data=kfw_data --rename-section .bss=kfw_bss ${obj} ${out}
    RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "objcopy failed on ${obj}")
  endif()
  list(APPEND renamed ${out})
endforeach()
file(REMOVE ${OUT_LIB})
execute_process(COMMAND ${AR} qcs ${OUT_LIB} ${renamed} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "ar failed for ${OUT_LIB}")
endif()
