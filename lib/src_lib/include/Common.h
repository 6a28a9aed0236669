// Definitions every part of the system shares: result codes and their conventions.
#pragma once

// Operations return one of these as an int and put the reason of a failure into a
// wxString& error text (database objects keep it in the object); predicates return bool.
constexpr int pvOK = 0;
constexpr int pvERROR = 1;
constexpr int pvABORT = 2;
constexpr int pvNOT_FOUND = 3;
