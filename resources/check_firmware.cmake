# Stops the build when the firmware file to embed (FIRMWARE) is missing or empty.
if(NOT EXISTS "${FIRMWARE}" OR IS_DIRECTORY "${FIRMWARE}")
  message(FATAL_ERROR "Firmware file to embed (VXT7_FIRMWARE) is missing: ${FIRMWARE}")
endif()
file(SIZE "${FIRMWARE}" firmware_size)
if(firmware_size EQUAL 0)
  message(FATAL_ERROR "Firmware file to embed (VXT7_FIRMWARE) is empty: ${FIRMWARE}")
endif()
