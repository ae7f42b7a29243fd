// The OpenStax XML reader on a 1 MB module (the kinematics fixture's sections repeated), beside
// libxml2's xmlReadMemory (building and freeing its tree) of the same text in the same run
// (goal: ahead of libxml2). Also prints the time of the module's conversion to Markdown.
#include "support/files.h"
#include "timing.h"
#include "tools/openstax/cnxml.h"
#include "tools/openstax/xml.h"

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <cstdio>
#include <string>

namespace {

using namespace corvanel;

std::string read_fixture(const char* name) {
  return testing::read_file(std::filesystem::path(CORVANEL_SOURCE_DIR) / "tests/fixtures/openstax" / name);
}

// The fixture with its content's sections repeated until the module holds 1 MB.
std::string megabyte_module() {
  const auto fixture = read_fixture("kinematics.cnxml");
  const auto open = fixture.find("<content>") + 9;
  const auto close = fixture.find("</content>");
  const auto body = fixture.substr(open, close - open);
  std::string module = fixture.substr(0, open);
  while (module.size() < (1u << 20)) module += body;
  return module + fixture.substr(close);
}

}  // namespace

int main() {
  const auto module = megabyte_module();
  const int size = static_cast<int>(module.size());
  std::size_t nodes = 0;
  const double ours = bench::seconds_per_call([&] { nodes += tools::openstax::parse_xml_tree(module).size(); });
  const double libxml = bench::seconds_per_call([&] {
    xmlDocPtr doc = xmlReadMemory(module.data(), size, nullptr, "UTF-8", XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    xmlFreeDoc(doc);
  });
  const auto tree = tools::openstax::parse_xml_tree(module);
  const double markdown = bench::seconds_per_call([&] {
    for (const auto& node : tree) nodes += tools::openstax::cnxml_to_markdown(node.children).size();
  });
  std::printf("module: %d bytes\n", size);
  std::printf("parse_xml_tree        %8.3f ms\n", ours * 1e3);
  std::printf("libxml2 xmlReadMemory %8.3f ms   libxml2/ours %5.2fx\n", libxml * 1e3, libxml / ours);
  std::printf("cnxml_to_markdown     %8.3f ms (tree already read)\n", markdown * 1e3);
  return nodes == 0 ? 1 : 0;
}
