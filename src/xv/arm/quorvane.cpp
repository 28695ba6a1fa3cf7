// xv.arm.quorvane: the controller API client Quorvane. Every controller action is a classmethod that
// builds the ordered fields of one request and sends it through _send_quorvane_api, which makes a
// bounded number of attempts with doubling waits and raises QuorvaneException when all of them fail.
//
// The session id and the password never reach a log line, an exception text or standard output:
// payload dumps show the CID masked, and every outcome text and failure report is masked before it
// is logged or put into an exception message. Certificates are always verified (a private CA comes
// through REQUESTS_CA_BUNDLE; one that names nothing fails the call at once, before any request) and
// every request has a bounded connect and read time-out.
#include "masking.hpp"
#include "xvbridge.hpp"
#include "yamlinput.hpp"

#include <algorithm>
#include <vector>

namespace py = pybind11;
using namespace pybind11::literals;
using xvb::Class;

namespace {

XV_MODULE("xv.arm.quorvane");

constexpr const char *KEYWORD = "qvn-migration-function---";
constexpr const char *FOUR = "    ";
constexpr const char *MASK = "************";
constexpr const char *V1_PLACEHOLDER = "https://controller.invalid/v1/api";
constexpr const char *V2_PLACEHOLDER = "https://controller.invalid/v2/api";

// ---- secrets ------------------------------------------------------------------------------------

// The secret values of a request: the session id, the password and every header value (the API
// token travels as a header), each as text; empty and non-text values hide nothing.
std::vector<std::string> secrets_of(py::handle payload, py::handle headers) {
    std::vector<std::string> out;
    auto add = [&](py::handle v) {
        if (xvb::is_str(v) && !S(v).empty()) out.push_back(S(v));
    };
    if (!payload.is_none()) {
        for (const char *key : {"CID", "password"})
            if (py::bool_(payload.attr("__contains__")(key))) add(payload[py::str(key)]);
    }
    if (!headers.is_none())
        for (py::handle value : headers.attr("values")()) add(value);
    return out;
}

// The secrets the client learnt in this process (the password of the login, the API token, the
// session id), kept in the class's `_secrets` list and never shown: every text the controller sends
// back may echo one of them.
py::list learnt_secrets() { return mod("Quorvane").attr("_secrets"); }

// Keeps a secret in the class's list and in the process's known secrets, so that the log filter of
// every command masks it too, whatever text (a refusal that echoes the request, an error of another
// library) carries it to a log record.
void remember(py::handle value) {
    if (!xvb::is_str(value) || S(value).empty()) return;
    py::list known = learnt_secrets();
    if (!known.contains(value)) known.append(value);
    xvb::remember_secret(value);
}

// text with every secret replaced by the mask, in every form masking knows (percent-encoded: a GET
// carries the CID in its URL, which connection errors quote; JSON-escaped; base64 ...). The secrets learnt at
// login, and every other secret the process knows, are masked as well as those given.
std::string mask(std::string text, std::vector<std::string> secrets = {}) {
    for (py::handle s : learnt_secrets()) secrets.push_back(S(s));
    return xvb::mask_known(std::move(text), std::move(secrets));
}


// ---- payloads -----------------------------------------------------------------------------------

// The wire form of a payload: (name, text) pairs in the payload's order; None is left out, a list
// or tuple is the field repeated once per element, anything else is its str() ("True", "42").
py::list wire_fields(py::handle payload) {
    py::list pairs;
    auto add = [&](py::handle key, py::handle value) {
        if (!value.is_none()) pairs.append(py::make_tuple(py::str(key), py::str(value)));
    };
    for (py::handle key : payload.attr("keys")()) {
        py::object value = payload[key];
        if (xvb::is_list(value) || PyTuple_Check(value.ptr())) {
            for (py::handle element : value) add(key, element);
        } else {
            add(key, value);
        }
    }
    return pairs;
}

// lead + "Request payload     : " + a line break + the payload as JSON (indent 4), CID masked.
std::string payload_dump(const std::string &lead, py::handle payload) {
    py::object shown = xvb::builtin("dict")(payload);  // a copy: the caller's payload keeps its CID
    if (has(shown, "CID")) shown[py::str("CID")] = MASK;
    return lead + "Request payload     : \n" + S(xvb::attr_of("json", "dumps")(shown, "indent"_a = 4));
}

// One line-terminated write to standard output (sys.stdout looked up now).
void out(const std::string &text) { xvb::attr_of("sys", "stdout").attr("write")(xvb::pystr(text + "\n")); }

// The decoded answer as one readable write on standard output, with the request's CID masked.
void print_answer(py::handle body, py::handle payload) {
    out(mask(S(xvb::attr_of("json", "dumps")(body, "indent"_a = 4)), secrets_of(payload, py::none())));
}

// The JSON body of an HTTP answer.
py::object decode(py::handle answer) { return xvb::attr_of("json", "loads")(answer.attr("text")); }

// body["return"] == value (a KeyError when absent); key in body.
bool returns(py::handle body, bool value) {
    return py::object(body[py::str("return")]).equal(py::bool_(value));
}
// The controller refused: "return" == False; the guarded form also accepts a body without "return".
bool refused(py::handle body) { return returns(body, false); }
bool holds_false(py::handle body) { return has(body, "return") && refused(body); }

// The controller's verdict: "  **Alert** " + reason at WARNING when refused, "  Done" at INFO otherwise.
void verdict(py::handle body) {
    if (refused(body)) log().alert(mask(S(body[py::str("reason")])));
    else log().info("  Done");
}

// The ordered payload of one action: action, CID (unless null-pointer), then the action's fields.
py::dict action_payload(const char *action, py::object cid,
                        std::initializer_list<std::pair<const char *, py::object>> fields) {
    py::dict p;
    p["action"] = action;
    if (cid) p["CID"] = cid;
    for (const auto &f : fields) p[py::str(f.first)] = f.second;
    return p;
}

// Sends through the class's request routine (looked up on cls, so a subclass or a patch is used).
py::object send(py::handle cls, py::handle url, const char *method, py::handle payload, py::handle keyword,
                const std::string &indent, py::object headers = py::none()) {
    return cls.attr("_send_quorvane_api")("api_endpoint_url"_a = url, "request_method"_a = method,
                                          "payload"_a = payload, "headers"_a = headers,
                                          "keyword_for_log"_a = keyword, "indent"_a = indent);
}

// ---- the request routine ------------------------------------------------------------------------

// Raises an exception object as Python's `raise exc` does.
[[noreturn]] void raise_object(py::object exc) {
    PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(exc.ptr())), exc.ptr());
    throw py::error_already_set();
}

// The failure report of an unexpected failure: the formatted traceback.
std::string failure_report(py::error_already_set &e) {
    py::object lines = xvb::attr_of("traceback", "format_exception")(e.type(), e.value(), e.trace());
    std::string report = S(py::str("").attr("join")(lines));
    while (!report.empty() && report.back() == '\n') report.pop_back();
    return report;
}

// The headers a POST sends: those given, less the ones without a value; None when none are given.
py::object headers_with_values(py::handle headers) {
    if (headers.is_none()) return py::none();
    py::dict h;
    for (py::handle name : headers.attr("keys")())
        if (!headers[name].is_none()) h[name] = headers[name];
    return h;
}

// One HTTPS request with the certificate verified: a GET carries the fields in its URL, a POST in
// its body, with the headers.
py::object https_request(const std::string &method, py::handle url, py::handle fields, py::handle post_headers,
                         py::handle timeout) {
    py::object requests = xvb::imp("requests");
    if (method == "GET")
        return requests.attr("get")(url, "params"_a = fields, "timeout"_a = timeout, "verify"_a = true);
    return requests.attr("post")(url, "data"_a = fields, "headers"_a = post_headers, "timeout"_a = timeout,
                                 "verify"_a = true);
}

// Logs the exception of an attempt and returns its outcome text: a connection error is a WARNING and
// its text; anything else is logged at ERROR with its traceback, which is the outcome. Both masked.
py::str failed_attempt(py::error_already_set &e, const std::string &keyword, const std::string &prefix,
                       const std::vector<std::string> &secrets) {
    const xvb::Log lg = log();
    if (py::isinstance(e.value(), xvb::attr_of("requests.exceptions", "ConnectionError"))) {
        lg.warning(prefix + "WARNING: Oops, it looks like the server is not responding...");
        return py::str(mask(S(e.value()), secrets));
    }
    std::string report = mask(failure_report(e), secrets);
    lg.error(prefix + "Oops! Quorvane Migration Function caught an exception! The traceback message is: ");
    lg.error(report);
    lg.error(keyword + "Oops! Quorvane Mogration Function caught an exception! The traceback message is: \n" + report);
    return py::str(report);
}

// The wait after failed attempt i (counted from 0): 2**i seconds, logged before and after.
void wait_before_retry(const std::string &prefix, long long i) {
    const xvb::Log lg = log();
    long long wait = 1LL << std::min<long long>(i, 62);
    lg.info(prefix + "START: Wait until retry");
    lg.info(prefix + "    i == " + std::to_string(i));
    lg.info(prefix + "    Wait for: " + std::to_string(wait) + " second(s) until next retry");
    xvb::attr_of("time", "sleep")(wait);
    lg.info(prefix + "ENDED: Wait until retry  \n\n");
}

// The QuorvaneException raised when every attempt failed, listing every attempt's outcome.
[[noreturn]] void all_attempts_failed(py::handle outcomes) {
    std::string message =
        "ERROR: Failed to invoke Quorvane API. Max retry exceeded. The following includes all retry responses: " +
        S(outcomes);
    raise_object(xvb::attr_of("xv.exceptions", "QuorvaneException")("message"_a = message));
}

py::object send_quorvane_api(py::object /*cls*/, py::object api_endpoint_url, py::object request_method,
                             py::object payload, py::object headers, py::object retry_count,
                             py::object keyword_for_log, py::object indent) {
    const std::string keyword = S(keyword_for_log);
    const std::string prefix = S(indent) + keyword;
    const std::string method = S(request_method.attr("upper")());
    const long long tries = xvb::attr_of("operator", "index")(retry_count).cast<long long>();
    const std::vector<std::string> secrets = secrets_of(payload, headers);
    // A session id or password a caller hands in is a secret of the process from now on.
    if (!payload.is_none())
        for (const char *key : {"CID", "password"})
            if (has(payload, key)) remember(payload[py::str(key)]);

    // A CA bundle setting that names nothing fails every attempt alike: said at once, no request made.
    if (std::string why = xvb::ca_bundle_problem(); !why.empty()) {
        py::list outcome;
        outcome.append(py::str(why));
        all_attempts_failed(outcome);
    }

    py::object answer = py::none();
    py::list outcomes;
    long long status = -1;
    // Prepared once for every attempt.
    py::list fields = wire_fields(payload);
    py::object post_headers = headers_with_values(headers);

    for (long long i = 0; i < tries; ++i) {
        py::object bad_method = py::none();
        try {
            py::object timeout = mod("REQUEST_TIMEOUT");
            if (method == "GET" || method == "POST") {
                answer = https_request(method, api_endpoint_url, fields, post_headers, timeout);
                status = answer.attr("status_code").cast<long long>();
                outcomes.append(answer);
            } else {
                bad_method = py::str("ERROR: Bad HTTPS request type: " + S(request_method));
                log().error(keyword + S(bad_method));
            }
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_Exception)) throw;
            outcomes.append(failed_attempt(e, keyword, prefix, secrets));
        }

        if (status == 200) return answer;
        if (status == 404) log().error(prefix + "ERROR: Oops, 404 Not Found. Please check your URL or route path...");
        if (i + 1 < tries) wait_before_retry(prefix, i);
        else all_attempts_failed(outcomes);
        if (!bad_method.is_none()) return bad_method;
    }
    return py::none();
}

// The generic action: posts a payload its caller built and logs the controller's verdict.
py::object quorvane_post(py::object cls, py::object api_endpoint_url, py::object payload, py::object keyword_for_log,
                         py::object indent) {
    log().debug(payload_dump(S(indent) + S(keyword_for_log), payload));
    py::object answer = send(cls, api_endpoint_url, "POST", payload, keyword_for_log, S(indent) + FOUR);
    verdict(decode(answer));
    return answer;
}

// ---- retry policies -----------------------------------------------------------------------------

// Runs `run` up to `tries` times; after a failed run (any Exception) but the last, logs
// "<error>, retrying in <delay> seconds..." at WARNING on `logger` and waits `delay` seconds. The
// error of the last run reaches the caller unchanged.
template <class F> py::object with_retry(int tries, int delay, const char *logger, F &&run) {
    for (int attempt = 1;; ++attempt) {
        try {
            return run();
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_Exception) || attempt >= tries) throw;
            xvb::Log(logger).warning(S(e.value()) + ", retrying in " + std::to_string(delay) + " seconds...");
            xvb::attr_of("time", "sleep")(delay);
        }
    }
}

// The retry facility's own default logger (not under "xv").
constexpr const char *RETRY_DEFAULT_LOGGER = "retry.api";


// ---- the action pattern -------------------------------------------------------------------------

// Where an action writes its payload dump before the request.
enum class Dump { None, Log, Stdout };

// One action: the payload dump (DEBUG line or standard output, led by `lead`), then the request.
py::object act(py::handle cls, py::handle url, const char *method, py::handle payload, py::handle keyword,
               const std::string &indent, Dump dump, const std::string &lead) {
    if (dump == Dump::Log) log().debug(payload_dump(lead, payload));
    if (dump == Dump::Stdout) out(payload_dump(lead, payload));
    return send(cls, url, method, payload, keyword, indent);
}

// ---- login and session id -----------------------------------------------------------------------

// The session id a login answer holds, remembered as a secret: a caller that reads it from the
// answer itself (not through getCid) gets it masked all the same. An answer without one is left to
// the caller.
py::object remember_session(py::object answer) {
    xvb::guard(
        [&] {
            py::object body = decode(answer);
            if (xvb::is_dict(body)) remember(xvb::get(body, "CID"));
        },
        [](py::object) {});
    return answer;
}

py::object login(py::object cls, py::object url, py::object username, py::object password, py::object keyword,
                 py::object indent) {
    remember(password);
    xvb::remember_secret_user(username);
    py::dict payload = action_payload("login", py::object(), {{"username", username}, {"password", password}});
    return remember_session(send(cls, url, "POST", payload, keyword, S(indent) + FOUR));
}

py::object login_v2(py::object cls, py::object url, py::object username, py::object password, py::object api_token,
                    py::object keyword, py::object indent) {
    remember(password);
    remember(api_token);
    xvb::remember_secret_user(username);
    py::dict payload = action_payload("login", py::object(), {{"username", username}, {"password", password}});
    py::dict headers;
    headers["X-Access-Key"] = api_token;
    return remember_session(send(cls, url, "POST", payload, keyword, S(indent) + FOUR, headers));
}

py::object get_api_token(py::object cls, py::object url, py::object keyword, py::object indent, py::object retry_count) {
    log().info("- Use Controller login V2 API");
    py::object answer = cls.attr("_send_quorvane_api")("api_endpoint_url"_a = url, "request_method"_a = "GET",
                                                       "payload"_a = action_payload("get_api_token", py::object(), {}),
                                                       "headers"_a = py::none(), "retry_count"_a = retry_count,
                                                       "keyword_for_log"_a = keyword, "indent"_a = S(indent) + FOUR);
    py::object body = decode(answer);
    if (has(body, "return") && returns(body, true)) {
        py::object token = body[py::str("results")][py::str("api_token")];
        remember(token);
        return token;
    }
    log().info("  not available!");
    return py::none();
}

// The "CID" of a login answer. No "CID" ends the process with status 1 after "Check your
// Controller password"; any other failure after its (masked) message.
template <class F> py::object session_id(F &&login_answer, py::handle password) {
    remember(password);
    py::object cid;
    bool missing = false;
    std::string failure;
    bool ok = xvb::guard(
        [&] {
            py::object body = decode(login_answer());
            if (xvb::is_dict(body) && !has(body, "CID")) missing = true;
            else cid = body[py::str("CID")];
        },
        [&](py::object e) { failure = mask(S(e), secrets_of(py::dict("password"_a = password), py::none())); });
    if (missing) {
        log().error("Check your Controller password");
        xvb::sys_exit(1);
    }
    if (!ok) {
        log().error(failure);
        xvb::sys_exit(1);
    }
    remember(cid);
    return cid;
}

py::object get_cid_v2(py::object cls, py::object url, py::object user, py::object pwd, py::object api_token) {
    return session_id(
        [&] {
            return cls.attr("loginV2")("api_endpoint_url"_a = url, "username"_a = user, "password"_a = pwd,
                                       "api_token"_a = api_token);
        },
        pwd);
}

// While it lives, the records of this module's logger at ERROR are written at WARNING: a failed
// attempt it covers is expected and does not make the run fail.
struct ErrorsAsWarnings {
    py::object filter;
    ErrorsAsWarnings() {
        py::dict g;
        py::exec(R"(
import logging
class ErrorsAsWarnings(logging.Filter):
    def filter(self, record):
        if record.levelno >= logging.ERROR:
            record.levelno, record.levelname = logging.WARNING, "WARNING"
        return True
)", g);
        filter = g["ErrorsAsWarnings"]();
        log().logger().attr("addFilter")(filter);
    }
    ~ErrorsAsWarnings() {
        try {
            log().logger().attr("removeFilter")(filter);
        } catch (...) {
        }
    }
};

// Second-version login with an API token; the first-version login when the controller has no token
// to give, and also when the token request fails altogether (an older controller). The token
// request is one attempt: its failure is a WARNING, since the first-version login follows.
py::object get_cid(py::object cls, py::object controller_ip, py::object user, py::object pwd) {
    remember(pwd);
    xvb::remember_secret_user(user);
    py::str v2("https://" + xvb::url_host(controller_ip) + "/v2/api");
    py::object token = py::none();
    {
        ErrorsAsWarnings quiet;
        xvb::guard([&] { token = cls.attr("getApiToken")(v2, "retry_count"_a = 1); },
                   [&](py::object e) {
                       log().alert("API token request failed, not available: " + mask(S(e)));
                   });
    }
    if (!token.is_none()) return cls.attr("getCidV2")(v2, user, pwd, token);
    log().info("- Use controller login V1 API");
    py::str v1("https://" + xvb::url_host(controller_ip) + "/v1/api");
    return session_id([&] { return cls.attr("login")(v1, user, pwd); }, pwd);
}

// Every secret the client learnt in this process, masked in `text`.
py::str mask_secrets(py::object /*cls*/, py::object text) { return py::str(mask(S(text))); }

// ---- gateway queries and advertised CIDRs -------------------------------------------------------

py::object get_gateway_info(py::object cls, py::object url, py::object cid, py::object gw_name, py::object keyword) {
    py::dict p = action_payload("get_gateway_info", cid, {{"gateway_name", gw_name}});
    return act(cls, url, "GET", p, keyword, FOUR, Dump::Log, S(keyword));
}

py::object list_gateway_info(py::object cls, py::object url, py::object cid, py::object account, py::object acx_gw_only,
                             py::object gw_name, py::object keyword) {
    py::dict p = action_payload("list_vpcs_summary", cid,
                                {{"account_name", account}, {"acx_gw_only", acx_gw_only}, {"gateway_name", gw_name}});
    return act(cls, url, "GET", p, keyword, FOUR, Dump::Log, S(keyword));
}

py::object list_accounts(py::object cls, py::object url, py::object cid, py::object iam_based, py::object keyword) {
    py::dict p = action_payload("list_accounts", cid, {{"aws_iam_role_based", iam_based}});
    return act(cls, url, "GET", p, keyword, FOUR, Dump::Log, "  " + S(keyword));
}

// The transit gateway a VPC is attached to: the "tgw_name" of the last attachment named `vpc_id`.
py::object list_tgw_name(py::object cls, py::object url, py::object cid, py::object vpc_id, py::object keyword) {
    py::object answer = act(cls, url, "GET", action_payload("list_all_tgw_attachments", cid, {}), keyword, FOUR,
                            Dump::Log, S(keyword));
    py::object name = py::str("");
    xvb::guard(
        [&] {
            py::object records = decode(answer)[py::str("results")];
            for (py::handle record : records)
                if (py::object(record[py::str("name")]).equal(vpc_id)) name = record[py::str("tgw_name")];
        },
        [&](py::object e) {
            log().alert(mask(S(e)));
            name = py::str("");
        });
    return name;
}

py::object list_spoke_gateways(py::object cls, py::object url, py::object cid, py::object keyword) {
    py::object body = decode(act(cls, url, "GET", action_payload("list_primary_and_ha_spoke_gateways", cid, {}), keyword,
                                 FOUR, Dump::Log, S(keyword)));
    if (returns(body, true)) return body;
    return py::none();
}

// Spoke gateway name -> its "include_cidr_list"; an empty list when the controller refused.
py::object get_spoke_gw_adv_cidr(py::object cls, py::object url, py::object cid, py::object keyword) {
    py::object body = cls.attr("list_spoke_gateways")("api_endpoint_url"_a = url, "CID"_a = cid,
                                                      "keyword_for_log"_a = keyword);
    if (body.is_none()) return py::list();
    py::dict cidrs;
    for (py::handle record : body[py::str("results")])
        cidrs[record[py::str("name")]] = record[py::str("include_cidr_list")];
    return cidrs;
}

py::object edit_gw_adv_cidr(py::object cls, py::object url, py::object cid, py::object gw_name, py::object cidrs,
                            py::object keyword) {
    py::dict p = action_payload("edit_gateway_advertised_cidr", cid, {{"gateway_name", gw_name}, {"cidr", cidrs}});
    py::object body = decode(act(cls, url, "POST", p, keyword, FOUR, Dump::Log, S(keyword)));
    if (holds_false(body)) raise_object(xvb::builtin("Exception")("  " + S(gw_name) + " connection to transit is not ready"));
    log().info("  Done");
    return py::none();
}

py::object check_transit_received_cidr(py::object cls, py::object url, py::object cid, py::object gateway_name,
                                       py::object a_cidr, py::object keyword) {
    py::dict p = action_payload("get_transit_or_spoke_gateway_details", cid,
                                {{"option", py::str("gw_route")}, {"gateway_name", gateway_name}, {"cidr_filter", a_cidr}});
    py::object body = decode(act(cls, url, "GET", p, keyword, FOUR, Dump::Log, S(keyword)));
    if (holds_false(body)) raise_object(xvb::builtin("Exception")("  failed to connect to " + S(gateway_name)));
    if (has(body, "results") && has(body[py::str("results")], "gateway_route_table")) {
        py::object first = body[py::str("results")][py::str("gateway_route_table")][py::int_(0)];
        if (xvb::truthy(first[py::str("route_table")])) {
            log().info("  Done");
            return py::none();
        }
        raise_object(xvb::builtin("Exception")("  s2c " + S(gateway_name) + " did not receive " + S(a_cidr) + " yet"));
    }
    return py::none();
}

// ---- transit attachment actions -----------------------------------------------------------------

py::object attach_vpc_to_aws_tgw(py::object cls, py::object url, py::object cid, py::object account, py::object region,
                                 py::object vpc_id, py::object tgw, py::object domain, py::object route_tables,
                                 py::object routes, py::object advertisement, py::object keyword, py::object indent) {
    py::dict p = action_payload("attach_vpc_to_tgw", cid,
                                {{"region", region}, {"vpc_account_name", account}, {"vpc_name", vpc_id},
                                 {"tgw_name", tgw}, {"route_domain_name", domain}, {"route_table_list", route_tables},
                                 {"customized_routes", routes}, {"customized_route_advertisement", advertisement}});
    py::object answer = act(cls, url, "POST", p, keyword, S(indent) + FOUR, Dump::Stdout, S(indent) + S(keyword));
    print_answer(decode(answer), p);
    return answer;
}

py::object detach_vpc_to_aws_tgw(py::object cls, py::object url, py::object cid, py::object vpc_id, py::object tgw,
                                 py::object keyword, py::object indent) {
    py::dict p = action_payload("detach_vpc_from_tgw", cid, {{"vpc_name", vpc_id}, {"tgw_name", tgw}});
    py::object body = decode(act(cls, url, "POST", p, keyword, S(indent) + FOUR, Dump::Log, S(indent) + S(keyword)));
    verdict(body);
    return body;
}

py::object detach_spoke_from_transit_gw(py::object cls, py::object url, py::object cid, py::object spoke_gw,
                                        py::object transit_gw, py::object keyword, py::object indent) {
    py::dict p = action_payload("detach_spoke_from_transit_gw", cid, {{"spoke_gw", spoke_gw}, {"transit_gw", transit_gw}});
    py::object answer = act(cls, url, "POST", p, keyword, S(indent) + FOUR, Dump::None, "");
    verdict(decode(answer));
    return answer;
}

py::object attach_spoke_to_transit_gw(py::object cls, py::object url, py::object cid, py::object spoke_gw,
                                      py::object transit_gw, py::object route_tables, py::object no_max_performance,
                                      py::object keyword, py::object indent) {
    py::dict p = action_payload("attach_spoke_to_transit_gw", cid,
                                {{"spoke_gw", spoke_gw}, {"transit_gw", transit_gw}, {"route_table_list", route_tables}});
    if (!no_max_performance.is_none()) p["no_max_performance"] = no_max_performance;
    py::object answer = act(cls, url, "POST", p, keyword, S(indent) + FOUR, Dump::Log, S(indent) + S(keyword));
    verdict(decode(answer));
    return answer;
}

py::object attach_vpc_to_qvn_tgw(py::object cls, py::object url, py::object cid, py::object tgw, py::object gw_name,
                                 py::object route_tables, py::object keyword, py::object indent) {
    py::dict p = action_payload("attach_spoke_to_transit_gw", cid,
                                {{"spoke_gw", gw_name}, {"transit_gw", tgw}, {"route_table_list", route_tables}});
    py::object answer = act(cls, url, "POST", p, keyword, S(indent) + FOUR, Dump::Stdout, S(indent) + S(keyword));
    print_answer(decode(answer), p);
    return answer;
}

// ---- spoke gateway creation ---------------------------------------------------------------------

// The subnets of a VPC tagged qvn_spoke=true, in the order EC2 lists them.
py::object get_public_spoke_gw_cidr(py::object /*cls*/, py::object vpcid, py::object ec2) {
    py::list filters;
    filters.append(py::dict("Name"_a = "tag:qvn_spoke", "Values"_a = py::list(py::make_tuple("true"))));
    filters.append(py::dict("Name"_a = "vpc-id", "Values"_a = py::list(py::make_tuple(vpcid))));
    return py::list(ec2.attr("subnets").attr("filter")("Filters"_a = filters));
}

// Where a spoke gateway and its HA gateway go, and the Kestro mode ("on" or "off") they are made in.
struct SpokeSubnets {
    std::string mode, gateway, ha;
};

// In Kestro mode the two given (CIDR, suffix) pairs, each "<CIDR>~~<region><suffix>"; otherwise the
// CIDRs of the VPC's two subnets tagged qvn_spoke=true, in EC2's order. Any other number of tagged
// subnets ends the process with status 1 after the ERROR line.
SpokeSubnets spoke_subnets(py::handle cls, py::handle region, py::handle vpc_id, py::handle kestro_1,
                           py::handle kestro_2, py::handle kestro_mode, py::handle ec2_resource) {
    if (xvb::truthy(kestro_mode)) {
        auto joined = [&](py::handle pair) {
            return S(pair[py::int_(0)]) + "~~" + S(region) + S(pair[py::int_(1)]);
        };
        return SpokeSubnets{"on", joined(kestro_1), joined(kestro_2)};
    }
    py::object subnets = cls.attr("get_public_spoke_gw_cidr")(vpc_id, ec2_resource);
    if (py::len(subnets) != 2) {
        log().fault("qvn_spoke:true Tag is required on exactly two subnets");
        xvb::sys_exit(1);
    }
    return SpokeSubnets{"off", S(subnets[py::int_(0)].attr("cidr_block")), S(subnets[py::int_(1)].attr("cidr_block"))};
}

// A spoke gateway, its HA gateway and, when routes are given, its custom routes. Each request
// depends on the one before: a refusal is logged at ERROR and the later requests are not sent.
py::object create_spoke_gw(py::object cls, py::object url, py::object cid, py::object account, py::object region,
                           py::object vpc_id, py::object /*qvn_tgw_name*/, py::object gw_name, py::object gw_size,
                           py::object kestro_1, py::object kestro_2, py::object spoke_routes, py::object kestro_mode,
                           py::object /*route_table_list*/, py::object keyword, py::object indent,
                           py::object ec2_resource) {
    const SpokeSubnets subnets = spoke_subnets(cls, region, vpc_id, kestro_1, kestro_2, kestro_mode, ec2_resource);

    // Sends one of the three requests; false when the controller refused it.
    py::object answer;
    auto step = [&](py::dict payload, const char *failure) {
        answer = act(cls, url, "POST", payload, keyword, S(indent) + FOUR, Dump::Stdout, S(indent) + S(keyword));
        py::object body = decode(answer);
        print_answer(body, payload);
        if (!holds_false(body)) return true;
        log().fault(failure + S(gw_name) + ". " + mask(S(xvb::get(body, "reason", py::str("")))));
        return false;
    };
    if (!step(action_payload("create_spoke_gw", cid,
                             {{"account_name", account}, {"cloud_type", py::str("1")}, {"region", region},
                              {"vpc_id", vpc_id}, {"public_subnet", py::str(subnets.gateway)}, {"gw_name", gw_name},
                              {"gw_size", gw_size}, {"kestro_mode", py::str(subnets.mode)}}),
              "Failed to create spoke gateway "))
        return answer;
    if (!step(action_payload("enable_spoke_ha", cid, {{"gw_name", gw_name}, {"public_subnet", py::str(subnets.ha)}}),
              "Failed to enable HA on "))
        return answer;
    if (xvb::truthy(spoke_routes))
        step(action_payload("edit_gateway_custom_routes", cid, {{"gateway_name", gw_name}, {"cidr", spoke_routes}}),
             "Failed to edit custom routes on ");
    return answer;
}

// ---- security-domain actions --------------------------------------------------------------------

py::object domain_action(py::object cls, const char *action, py::object url, py::object cid, py::object tgw_name,
                         py::object domain, py::object keyword) {
    py::dict p = action_payload(action, cid, {{"tgw_name", tgw_name}, {"route_domain_name", domain}});
    py::object answer = act(cls, url, "POST", p, keyword, FOUR, Dump::Stdout, S(keyword));
    print_answer(decode(answer), p);
    return answer;
}

py::object list_tgw_security_domain(py::object cls, py::object url, py::object cid, py::object tgw_name,
                                    py::object domain, py::object keyword) {
    py::dict p = action_payload("list_tgw_security_domain_details", cid,
                                {{"tgw_name", tgw_name}, {"route_domain_name", domain}});
    return act(cls, url, "GET", p, keyword, FOUR, Dump::Stdout, S(keyword));
}

py::object switch_tgw_security_domain(py::object cls, py::object url, py::object cid, py::object tgw_name,
                                      py::object domain, py::object /*gw_name*/, py::object vpc_name,
                                      py::object /*vpc_cidr*/, py::object keyword) {
    py::dict p = action_payload("switch_tgw_attachment_security_domain", cid,
                                {{"tgw_name", tgw_name}, {"attachment_name", vpc_name}, {"route_domain_name", domain}});
    py::object answer = act(cls, url, "POST", p, keyword, FOUR, Dump::Stdout, S(keyword));
    py::object body = decode(answer);
    if (refused(body)) raise_object(xvb::builtin("Exception")());
    print_answer(body, p);
    return answer;
}

// ---- SNAT and spoke-update actions --------------------------------------------------------------

// Sends one gateway change; a refusal (or no "return") is logged at ERROR as failure + gateway + reason.
void gateway_change(py::object cls, py::object url, py::dict payload, py::object gw_name, py::object keyword,
                    const char *failure) {
    py::object body = decode(act(cls, url, "POST", payload, keyword, FOUR, Dump::Log, S(keyword)));
    if (has(body, "return") && returns(body, true)) return;
    log().error(failure + S(gw_name) + ". " + mask(S(body[py::str("reason")])));
}

void enable_snat(py::object cls, py::object url, py::object cid, py::object gw_name, py::object mode,
                 py::object policy_list, py::object sync_snat_to_ha, py::object keyword) {
    py::dict p = mode.is_none() ? action_payload("enable_snat", cid, {{"gateway_name", gw_name}})
                                : action_payload("enable_snat", cid,
                                                 {{"gateway_name", gw_name}, {"mode", mode}, {"policy_list", policy_list},
                                                  {"sync_snat_to_ha", sync_snat_to_ha}});
    gateway_change(cls, url, p, gw_name, keyword, "**Error** Failed to update SNAT on ");
}

void disable_snat(py::object cls, py::object url, py::object cid, py::object gw_name, py::object keyword) {
    gateway_change(cls, url, action_payload("disable_snat", cid, {{"gateway_name", gw_name}}), gw_name, keyword,
                   "**Error** Failed to disable SNAT on ");
}

void update_spoke(py::object cls, py::object url, py::object cid, py::object gw_name, py::object keyword) {
    gateway_change(cls, url, action_payload("update_encrypted_spoke_vpc_cidrs", cid, {{"gateway_name", gw_name}}),
                   gw_name, keyword, "**Error** Failed to update spoke CIDR on ");
}

}  // namespace

PYBIND11_MODULE(quorvane, m) {
    m.doc() = "The controller API client: one classmethod per controller action, secrets masked everywhere.";
    // Every request's (connect, read) time-out in seconds, read at call time. The read time-out is
    // long because the controller answers a gateway creation only once the gateway is up.
    m.attr("REQUEST_TIMEOUT") = py::make_tuple(30, 900);
    // Loaded now so that a missing dependency fails the import.
    xvb::imp("requests");
    xvb::imp("xv.exceptions");

    using A = py::arg;
    const py::str empty("");
    const py::str default_keyword(KEYWORD);
    const py::str four(FOUR);
    py::dict no_payload;  // the one default payload; never changed

    auto q = Class::define(m, "Quorvane").doc("Sends the controller the requests of a migration and reports its answers.");
    q.classmethod("_send_quorvane_api", &send_quorvane_api, A("api_endpoint_url") = V1_PLACEHOLDER,
                  A("request_method") = "POST", A("payload") = no_payload, A("headers") = py::none(),
                  A("retry_count") = 5, A("keyword_for_log") = default_keyword, A("indent") = empty,
                  "Sends one request with doubling waits between attempts; returns the HTTP answer, or raises "
                  "QuorvaneException when every attempt failed.");
    q.classmethod("attach_vpc_to_aws_tgw", &attach_vpc_to_aws_tgw, A("api_endpoint_url") = empty, A("CID") = empty,
                  A("vpc_access_account_name") = empty, A("vpc_region_name") = empty, A("vpc_id") = empty,
                  A("aws_tgw_name") = empty, A("route_domain_name") = "Default_Domain", A("route_table_list") = empty,
                  A("customized_routes") = empty, A("customized_route_advertisement") = empty,
                  A("keyword_for_log") = default_keyword, A("indent") = four,
                  "Attaches a VPC to an AWS transit gateway in a security domain; prints the payload and the answer.");
    q.classmethod("detach_vpc_to_aws_tgw", &detach_vpc_to_aws_tgw, A("api_endpoint_url") = empty, A("CID") = empty,
                  A("vpc_id") = empty, A("aws_tgw_name") = empty, A("keyword_for_log") = default_keyword, A("indent") = four,
                  "Detaches a VPC from an AWS transit gateway, logs the controller's verdict and returns its answer.");
    q.classmethod("detach_spoke_from_transit_gw", &detach_spoke_from_transit_gw, A("api_endpoint_url") = empty,
                  A("CID") = empty, A("spoke_gw") = empty, A("transit_gw") = empty, A("keyword_for_log") = default_keyword,
                  A("indent") = four, "Detaches a spoke gateway from a transit gateway and logs the controller's verdict.");
    q.classmethod("attach_spoke_to_transit_gw", &attach_spoke_to_transit_gw, A("api_endpoint_url") = empty,
                  A("CID") = empty, A("spoke_gw") = empty, A("transit_gw") = empty, A("route_table_list") = empty,
                  A("no_max_performance") = py::none(), A("keyword_for_log") = default_keyword, A("indent") = four,
                  "Attaches a spoke gateway to a transit gateway and logs the controller's verdict.");
    q.classmethod("quorvane_post", &quorvane_post, A("api_endpoint_url") = empty, A("payload") = no_payload,
                  A("keyword_for_log") = default_keyword, A("indent") = four,
                  "Posts a payload its caller built and logs the controller's verdict.");
    q.classmethod("create_spoke_gw", &create_spoke_gw, A("api_endpoint_url") = empty, A("CID") = empty,
                  A("vpc_access_account_name") = empty, A("vpc_region_name") = empty, A("vpc_id") = empty,
                  A("qvn_tgw_name") = empty, A("gw_name") = empty, A("gw_size") = empty, A("kestro_subnet_1") = empty,
                  A("kestro_subnet_2") = empty, A("spoke_routes") = empty, A("kestro_mode") = empty,
                  A("route_table_list") = empty, A("keyword_for_log") = default_keyword, A("indent") = four,
                  A("ec2_resource") = empty,
                  "Creates a spoke gateway, its HA gateway and its custom routes, stopping at the first refusal.");
    q.classmethod("attach_vpc_to_qvn_tgw", &attach_vpc_to_qvn_tgw, A("api_endpoint_url") = empty, A("CID") = empty,
                  A("qvn_tgw_name") = empty, A("gw_name") = empty, A("route_table_list") = empty,
                  A("keyword_for_log") = default_keyword, A("indent") = four,
                  "Attaches a VPC's spoke gateway to a transit gateway; prints the payload and the answer.");
    // The two actions on the temporary security domain "temp123" of a transit gateway.
    auto temp_domain_action = [&](const char *name, const char *action, const char *doc) {
        q.classmethod(
            name,
            [action](py::object cls, py::object url, py::object cid, py::object tgw, py::object keyword) {
                return domain_action(cls, action, url, cid, tgw, py::str("temp123"), keyword);
            },
            A("api_endpoint_url") = empty, A("CID") = empty, A("tgw_name") = empty,
            A("keyword_for_log") = default_keyword, doc);
    };
    temp_domain_action("create_tgw_security_domain", "add_route_domain",
                       "Adds the temporary security domain to a transit gateway; prints the payload and the answer.");
    temp_domain_action("delete_tgw_security_domain", "drop_route_domain",
                       "Drops the temporary security domain from a transit gateway; prints the payload and the answer.");
    q.classmethod("list_tgw_security_domain", &list_tgw_security_domain, A("api_endpoint_url") = empty,
                  A("CID") = empty, A("tgw_name") = empty, A("domain") = empty, A("keyword_for_log") = default_keyword,
                  "Returns the controller's answer detailing one security domain of a transit gateway.");
    q.classmethod("get_gateway_info", &get_gateway_info, A("api_endpoint_url") = empty, A("CID") = empty,
                  A("gw_name") = py::none(), A("keyword_for_log") = default_keyword,
                  "Returns the controller's answer describing one gateway.");
    q.classmethod("list_gateway_info", &list_gateway_info, A("api_endpoint_url") = empty, A("CID") = empty,
                  A("vpc_access_account_name") = empty, A("acx_gw_only") = "no", A("gw_name") = py::none(),
                  A("keyword_for_log") = default_keyword,
                  "Returns the controller's summary of an account's VPCs and their gateways.");
    q.classmethod("list_accounts", &list_accounts, A("api_endpoint_url") = empty, A("CID") = empty,
                  A("iam_based") = empty, A("keyword_for_log") = default_keyword,
                  "Returns the controller's answer listing its cloud accounts.");
    // A refused or failed move is made again: 15 runs, 6 s apart, reported on the retry default logger.
    q.classmethod(
        "switch_tgw_security_domain",
        [](py::object cls, py::object url, py::object cid, py::object tgw, py::object domain, py::object gw_name,
           py::object vpc_name, py::object vpc_cidr, py::object keyword) {
            return with_retry(15, 6, RETRY_DEFAULT_LOGGER, [&] {
                return switch_tgw_security_domain(cls, url, cid, tgw, domain, gw_name, vpc_name, vpc_cidr, keyword);
            });
        },
        A("api_endpoint_url") = empty, A("CID") = empty, A("tgw_name") = empty, A("domain") = empty,
        A("gw_name") = empty, A("vpc_name") = empty, A("vpc_cidr") = empty, A("keyword_for_log") = default_keyword,
        "Moves a VPC's attachment to another security domain, trying again (15 runs, 6 s apart) while it fails.");
    q.classmethod("login", &login, A("api_endpoint_url") = V1_PLACEHOLDER, A("username") = "admin",
                  A("password") = "**********", A("keyword_for_log") = default_keyword, A("indent") = four,
                  "Logs in with the first-version API and returns the answer; its session id is kept secret.");
    q.classmethod("loginV2", &login_v2, A("api_endpoint_url") = V2_PLACEHOLDER, A("username") = "admin",
                  A("password") = "**********", A("api_token") = py::none(), A("keyword_for_log") = default_keyword,
                  A("indent") = four,
                  "Logs in with the second-version API and an API token and returns the answer; its session id is "
                  "kept secret.");
    q.set("_secrets", py::list());
    q.classmethod("maskSecrets", &mask_secrets, A("text"),
                  "Returns the text with every secret the client learnt in this process masked.");
    q.classmethod("getApiToken", &get_api_token, A("api_endpoint_url") = V2_PLACEHOLDER,
                  A("keyword_for_log") = default_keyword, A("indent") = four, A("retry_count") = 5,
                  "Returns the controller's API token, or None when it has none to give.");
    q.classmethod("get_public_spoke_gw_cidr", &get_public_spoke_gw_cidr, A("vpcid"), A("ec2"),
                  "Returns the subnets of a VPC tagged qvn_spoke=true, in the order EC2 lists them.");
    q.classmethod("list_tgw_name", &list_tgw_name, A("api_endpoint_url") = empty, A("CID") = empty,
                  A("vpc_id") = empty, A("keyword_for_log") = default_keyword,
                  "Returns the name of the transit gateway a VPC is attached to, or an empty text.");
    q.classmethod("list_spoke_gateways", &list_spoke_gateways, A("api_endpoint_url") = empty, A("CID") = empty,
                  A("keyword_for_log") = default_keyword,
                  "Returns the controller's answer listing the primary and HA spoke gateways, or None when refused.");
    q.classmethod("get_spoke_gw_adv_cidr", &get_spoke_gw_adv_cidr, A("api_endpoint_url") = empty, A("CID") = empty,
                  A("keyword_for_log") = default_keyword,
                  "Returns each spoke gateway's advertised CIDR list by gateway name (an empty list when refused).");
    // Made again while the controller refuses: 30 runs, 30 s apart, reported on this module's logger.
    q.classmethod(
        "edit_gw_adv_cidr",
        [](py::object cls, py::object url, py::object cid, py::object gw_name, py::object cidrs, py::object keyword) {
            return with_retry(30, 30, MODULE, [&] { return edit_gw_adv_cidr(cls, url, cid, gw_name, cidrs, keyword); });
        },
        A("api_endpoint_url") = empty, A("CID") = empty, A("gw_name") = empty, A("cidrs") = empty,
        A("keyword_for_log") = default_keyword,
        "Sets the CIDRs a gateway advertises, trying again (30 runs, 30 s apart) while the controller refuses.");
    // Made again while the CIDR is missing: 10 runs, 30 s apart, reported on this module's logger.
    q.classmethod(
        "check_transit_received_cidr",
        [](py::object cls, py::object url, py::object cid, py::object gateway_name, py::object a_cidr,
           py::object keyword) {
            return with_retry(10, 30, MODULE, [&] {
                return check_transit_received_cidr(cls, url, cid, gateway_name, a_cidr, keyword);
            });
        },
        A("api_endpoint_url") = empty, A("CID") = empty, A("gateway_name") = empty, A("aCidr") = empty,
        A("keyword_for_log") = default_keyword,
        "Waits until a gateway's routes hold a CIDR, asking again (10 runs, 30 s apart) while they do not.");
    q.classmethod("getCid", &get_cid, A("controller_ip"), A("ctrl_user"), A("ctrl_pwd"),
                  "Logs in (second-version API when the controller gives a token, else the first) and returns the "
                  "session id; a failed login ends the process with status 1.");
    q.classmethod("getCidV2", &get_cid_v2, A("api_ep_url"), A("ctrl_user"), A("ctrl_pwd"), A("api_token"),
                  "Logs in with the second-version API and returns the session id; a failed login ends the process "
                  "with status 1.");
    q.classmethod("enable_snat", &enable_snat, A("api_endpoint_url") = empty, A("CID") = empty, A("gw_name") = empty,
                  A("mode") = py::none(), A("policy_list") = empty, A("sync_snat_to_ha") = false,
                  A("keyword_for_log") = default_keyword,
                  "Turns SNAT on for a gateway (with a mode, its policies); a refusal is logged at ERROR.");
    q.classmethod("disable_snat", &disable_snat, A("api_endpoint_url") = empty, A("CID") = empty,
                  A("gw_name") = empty, A("keyword_for_log") = default_keyword,
                  "Turns SNAT off for a gateway; a refusal is logged at ERROR.");
    q.classmethod("updateSpoke", &update_spoke, A("api_endpoint_url") = empty, A("CID") = empty, A("gw_name") = empty,
                  A("keyword_for_log") = default_keyword,
                  "Has the controller update an encrypted spoke gateway's VPC CIDRs; a refusal is logged at ERROR.");
}
