#include "Talvish/Talvish.h"

#include "libraries/nqmedialib/ParserException.h"

#include <exception>
#include <iostream>

// An error that ends the run before the export could finish is written on
// standard error and ends the program with status 2, apart from the 1 of a
// failed export.
int main(int argc, char** argv)
{
    try {
        return talvishMain(argc, argv);
    } catch (const NqMediaLib::ParserException& e) {
        std::cerr << "talvish: " << e.what();
        if (e.line() > 0)
            std::cerr << " (line " << e.line() << ", column " << e.column() << ")";
        std::cerr << std::endl;
    } catch (const std::exception& e) {
        std::cerr << "talvish: " << e.what() << std::endl;
    } catch (...) {
        std::cerr << "talvish: unknown error" << std::endl;
    }
    return 2;
}
