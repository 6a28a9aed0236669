// Command lines that set the access code, written the ways a person or the client writes them
// (plain, quoted, with blanks, with escapes), with the code as the shell reads it and the line
// as every trace must show it. Every code holds "SECRET" in the part a trace masks.
#pragma once

#include <vector>

namespace pvtest
{

struct AccessCodeLine
{
    const char* line;
    const char* code;
    const char* traced;
};

inline const std::vector<AccessCodeLine>& AccessCodeLines()
{
    static const std::vector<AccessCodeLine> lines = {
        {R"(set_app_settings access_id=SECRETCODE9876)", "SECRETCODE9876",
         R"(set_app_settings access_id=**********9876)"},
        {R"(set_app_settings access_id="SECRETQUOTED9876" web_protocol=https)", "SECRETQUOTED9876",
         R"(set_app_settings access_id="************9876" web_protocol=https)"},
        {R"(set_app_settings access_id="NEW SECRET CODE 9876")", "NEW SECRET CODE 9876",
         R"(set_app_settings access_id="****************9876")"},
        {R"(set_app_settings "access_id=AB\\\\SECRETIJ5555")", R"(AB\\SECRETIJ5555)",
         R"(set_app_settings "access_id=************5555")"},
        {R"(  set_app_settings access_id="SECRET\"Q\" 12 34" local_spot_folder="/srv/my spots")",
         R"(SECRET"Q" 12 34)",
         R"(  set_app_settings access_id="***********2 34" local_spot_folder="/srv/my spots")"},
        {R"(set_app_settings acc"ess_id=SECRET"CODE1234)", "SECRETCODE1234",
         R"(set_app_settings acc"ess_id=******"****1234)"},
    };
    return lines;
}

} // namespace pvtest
