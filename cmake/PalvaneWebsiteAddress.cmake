# The delivery web service's host and ingest path, without a scheme: the build option
# PALVANE_WEBSITE_ADDRESS, checked as the service checks its PALVANE_WEBSITE_ADDRESS variable at
# start, so that no build carries an address every web call would fail on. Included by the
# top-level CMakeLists.txt; also run as a script (cmake -DPALVANE_WEBSITE_ADDRESS=... -P ...),
# which only checks.
if(NOT CMAKE_SCRIPT_MODE_FILE)
  set(PALVANE_WEBSITE_ADDRESS "delivery.palvane.example/ingest_service" CACHE STRING
      "Host and path of the delivery web service, without a scheme")
endif()

function(palvane_check_website_address address)
  # Control characters: U+0001 to U+001F, U+007F, and U+0080 to U+009F in their UTF-8 form.
  string(ASCII 1 low)
  string(ASCII 31 high)
  string(ASCII 127 del)
  string(ASCII 194 c1lead)
  string(ASCII 128 c1low)
  string(ASCII 159 c1high)
  string(TOLOWER "${address}" lower)
  set(why "")
  if(address STREQUAL "")
    set(why "it is empty")
  elseif(address MATCHES "[${low}-${high}${del}]" OR address MATCHES "${c1lead}[${c1low}-${c1high}]")
    set(why "it holds a control character")
  elseif(address MATCHES " ")
    set(why "it holds a blank")
  elseif(lower MATCHES "://" OR lower MATCHES "^https?:")
    set(why "it holds a scheme; the protocol is the setting web_protocol")
  endif()
  if(why)
    # A control character is shown as "?": the message goes to a terminal.
    string(REGEX REPLACE "[${low}-${high}${del}]|${c1lead}[${c1low}-${c1high}]" "?" shown
           "${address}")
    message(FATAL_ERROR "PALVANE_WEBSITE_ADDRESS \"${shown}\" is not used: ${why}. Give the "
                        "delivery web service's host and path alone, such as "
                        "host.example/ingest_service.")
  endif()
endfunction()

palvane_check_website_address("${PALVANE_WEBSITE_ADDRESS}")
