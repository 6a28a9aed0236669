// The client program: the wxWidgets entry runs the application object.
#include <wx/app.h>

int main(int argc, char** argv)
{
    return wxEntry(argc, argv);
}
