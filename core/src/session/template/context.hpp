#pragma once
// What the template service asks of the program around it, and nothing
// more: one method for each call it makes.

#include <string>

namespace pn::template_service {

class TemplateContext {
 public:
  virtual ~TemplateContext() = default;
  // Whether notes about this subject are taken.
  virtual bool accepts(const std::string& subject) = 0;
};

}  // namespace pn::template_service
