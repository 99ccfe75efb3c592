// The administrator's certificate pages: the PKCS #10 request page
// ("/proxy/tnxgen_c.htm") and the PKCS #7 import page ("/proxy/tnximp_c.htm").
#pragma once

#include <string>

#include "tnxkova/isapi.h"

DWORD CertificateRequestPage(EXTENSION_CONTROL_BLOCK *ecb);
DWORD CertificateImportPage(EXTENSION_CONTROL_BLOCK *ecb);

// The pkcs7_data value as a browser posts it: '+' to a blank, then "%2F", "%2B",
// "%3D" and "%0D%0A" decoded in that order, cut at the first '&'. No other escape is
// decoded.
std::string DecodePkcs7Field(std::string value);
