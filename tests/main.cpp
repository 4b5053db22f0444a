// Test entry point: the toolkit must be initialised before any wxThread runs.
#include <gtest/gtest.h>
#include <wx/app.h>
#include <wx/init.h>

#include "tools/log.h"

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    if (!wxInitialize())
    {
        fprintf(stderr, "wxInitialize() failed\n");
        return 1;
    }
    // A toolkit assertion then shows up in the test output as an error line.
    LogRouteToolkitOutput();
    int rc = RUN_ALL_TESTS();
    wxUninitialize();
    return rc;
}
