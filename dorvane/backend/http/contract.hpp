// The contract module's internal declarations, file by file.
#pragma once

#include "dorvane_names.hpp"
#include "pyglue.hpp"
#include "reply_convention.hpp"

namespace dorvane {
namespace contract {

namespace py = pybind11;

// The names the module reads and writes, from the one table the modules share; the conversion
// reads the back end's entry keys (f_) and the fixed texts of records (v_) under names of their own.
namespace N {
using namespace dorvane_names;
inline const pyglue::Name& f_industry = dorvane_names::industry;
inline const pyglue::Name& f_ename = dorvane_names::ename;
inline const pyglue::Name& f_deliverymonth = dorvane_names::deliverymonth;
inline const pyglue::Name& f_csname = dorvane_names::csname;
inline const pyglue::Name& f_prod_kind = dorvane_names::prod_kind;
inline const pyglue::Name& f_ostock = dorvane_names::ostock;
inline const pyglue::Name& f_basic = dorvane_names::basic;
inline const pyglue::Name& f_poc = dorvane_names::poc;
inline const pyglue::Name& f_eprice = dorvane_names::eprice;
inline const pyglue::Name& v_empty = dorvane_names::empty_text;
inline const pyglue::Name& v_stk = dorvane_names::STK;
inline const pyglue::Name& v_fut = dorvane_names::FUT;
inline const pyglue::Name& v_opt = dorvane_names::OPT;
inline const pyglue::Name& v_ind = dorvane_names::IND;
inline const pyglue::Name& v_twd = dorvane_names::TWD;
inline const pyglue::Name& v_taifex = dorvane_names::TAIFEX;
inline const pyglue::Name& v_tse = dorvane_names::TSE;
inline const pyglue::Name& v_otc = dorvane_names::OTC;
}  // namespace N

using pyglue::global;

// ---------------------------------------------------------------------------------------------
// contract_convert.cpp: conversion of downloaded product lists into contract records: flat dictionaries
// grouped by market (stocks, indexes) or by product (futures, options).

// Makes the record shapes of the four kinds of record; the module's initialisation calls it once.
void define_record_shapes();
// Stock entries (a sequence of mappings) -> {exchange: [record, ...]}.
py::dict stock_dict_convert(py::handle contracts);
// {product name: [futures entry, ...]} -> {product name: [record, ...]}.
py::dict future_dict_convert(py::handle contracts);
// {product name: [option entry, ...]} -> {product name: [record, ...]}.
py::dict option_dict_convert(py::handle contracts);
// {index code: index name} -> {"TSE": [...], "OTC": [...]}. `code2exchange` maps a code's first
// character to its exchange; a code it does not place is logged (the module's `log`) and left out.
py::dict tw_index_dict_convert(py::handle index_dict, py::handle code2exchange);

// ---------------------------------------------------------------------------------------------
// contract_download.cpp: product-list downloads through the HTTP session client, and the reply convention
// of the HTTP back end.

using dorvane_http::reply_succeeded;
using dorvane_http::text_equals;

// client.session.get(client.s_list_code_uri).json()
py::object list_stock_code(py::handle client);
// client.session.get(client.index_list_code_uri).json()
py::object list_tw_index_code(py::handle client);
// client.session.post(client.f_list_code_uri, json={"code": product_type, "type": ...}).json()
py::object list_futopt_code(py::handle product_type, py::handle detail, py::handle client);

// The download and conversion of one product list; the module's own helpers, converters and
// logger are looked up in its namespace at each call.
py::object fetch_available_product(py::handle client, py::handle product_type);

}  // namespace contract
}  // namespace dorvane
