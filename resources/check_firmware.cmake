# Stops the build when the firmware file to embed is missing or empty.
# Included at configure time, and run with cmake -DFIRMWARE=<file> -P before each embedding.
if(NOT EXISTS "${FIRMWARE}" OR IS_DIRECTORY "${FIRMWARE}")
  message(FATAL_ERROR "Firmware file to embed is missing: ${FIRMWARE}")
endif()
file(SIZE "${FIRMWARE}" firmware_size)
if(firmware_size EQUAL 0)
  message(FATAL_ERROR "Firmware file to embed is empty: ${FIRMWARE}")
endif()
