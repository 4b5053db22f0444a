// Test entry point: the toolkit must be initialised before any wxThread runs.
#include <gtest/gtest.h>
#include <wx/app.h>
#include <wx/init.h>

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    if (!wxInitialize())
    {
        fprintf(stderr, "wxInitialize() failed\n");
        return 1;
    }
    int rc = RUN_ALL_TESTS();
    wxUninitialize();
    return rc;
}
