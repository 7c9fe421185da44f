// Base of the parameter records that a call's owner hands to the operations of a call.
#pragma once

class CCallParam {
 public:
  CCallParam() = default;
  virtual ~CCallParam() = default;
  CCallParam(const CCallParam&) = delete;
  CCallParam& operator=(const CCallParam&) = delete;
};
