// tallywick-demo-mail FOLDER: writes the demo mail folder (run by the build).

#include "demo/demo_mail.h"

#include <exception>
#include <iostream>

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::cerr << "usage: tallywick-demo-mail FOLDER\n";
        return 2;
    }
    try {
        tallywick::demo::write_demo_mail_folder(argv[1]);
    } catch (std::exception const& error) {
        std::cerr << "tallywick-demo-mail: " << error.what() << "\n";
        return 1;
    }
    return 0;
}
