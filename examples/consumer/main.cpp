// Opens (or creates) a project's search database and prints its schema version.
#include <kestrix/kestrix.h>

#include <QCoreApplication>

#include <cstdio>
#include <exception>

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: consumer DATABASE\n");
        return 2;
    }
    try {
        CKestrix db(argv[1], CKestrix::DefaultFileSystem);
        long version = 0;
        if (!db.InitializeSchema() || db.GetUserVersion(version) != 0) {
            std::string error;
            db.GetLastError(&error);
            std::fprintf(stderr, "consumer: %s\n", error.c_str());
            return 1;
        }
        std::printf("schema version %ld\n", version);
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "consumer: %s\n", e.what());
        return 1;
    }
}
