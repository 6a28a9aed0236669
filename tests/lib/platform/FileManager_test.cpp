/*
 * Checks that file URIs percent-encode every byte except unreserved characters and slashes, with
 * non-ASCII text encoded byte by byte, and that showing a file in the file manager needs an
 * absolute path.
 */
#include <gtest/gtest.h>

#include "include/Common.h"
#include "platform/FileManager.h"

TEST(FileManager, FileUriEncodesAllButUnreservedCharactersAndSlashes)
{
    EXPECT_EQ(pvSysFileUri("/srv/spots/a b/x'y\"z%.mxf"),
              "file:///srv/spots/a%20b/x%27y%22z%25.mxf");
    EXPECT_EQ(pvSysFileUri(wxString::FromUTF8("/srv/\xc3\xa9t\xc3\xa9~_-.mxf")),
              "file:///srv/%C3%A9t%C3%A9~_-.mxf");
}

TEST(FileManager, RefusesARelativePath)
{
    wxString err;
    EXPECT_EQ(pvSysShowInFileManager("spots/a.mxf", err), pvERROR);
    EXPECT_EQ(err, "not an absolute path: spots/a.mxf");
}
