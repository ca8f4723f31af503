#pragma once
// Certificates for TLS tests, made with the openssl command in a scratch
// directory: a CA, and server or client certificates signed by it.
#include <string>
#include <vector>

#include "support/process.h"
#include "support/temp_dir.h"

namespace duz::testing {

class TestCa {
public:
    // A new CA named `name`; its files are name.pem and name.key in dir.
    TestCa(const TempDir& dir, std::string name) : dir_(dir), name_(std::move(name)) {
        ok_ = openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                       "-keyout", dir_.file(name_ + ".key"), "-out", caFile(), "-days", "2", "-subj", "/CN=" + name_,
                       "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=keyCertSign,cRLSign"});
    }
    bool ok() const { return ok_; }
    std::string caFile() const { return dir_.file(name_ + ".pem"); }

    // A certificate and key signed by this CA, for the subjectAltName given
    // ("IP:127.0.0.1", "DNS:broker.example"); files name.pem and name.key.
    bool issue(const std::string& name, const std::string& altName) {
        dir_.write(name + ".ext", "subjectAltName=" + altName + "\n");
        return openssl({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
                        dir_.file(name + ".key"), "-out", dir_.file(name + ".csr"), "-subj", "/CN=" + name}) &&
               openssl({"x509", "-req", "-in", dir_.file(name + ".csr"), "-CA", caFile(), "-CAkey",
                        dir_.file(name_ + ".key"), "-CAcreateserial", "-out", dir_.file(name + ".pem"), "-days", "2",
                        "-extfile", dir_.file(name + ".ext")});
    }

private:
    static bool openssl(std::vector<std::string> args) {
        args.insert(args.begin(), "/usr/bin/openssl");
        return runProcess(args, "", 60000).status == 0;
    }

    const TempDir& dir_;
    std::string name_;
    bool ok_ = false;
};

}  // namespace duz::testing
