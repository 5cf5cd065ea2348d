<?php
// A deliberately vulnerable page for the application harnesses: it runs the
// operation named in the request with the request's arguments, as a careless
// plugin would. It is installed into each application only for the test
// run, on loopback. The answer is one line:
//   VREX-RESULT ran <output>     the call ran
//   VREX-RESULT blocked <rule>   vrex blocked it (an Error naming the rule)
//   VREX-RESULT error <message>  the call failed for another reason
// Arguments: op, and args, a JSON array (placeholders are replaced by the
// harness before sending).

function vrex_vuln_run(string $op, array $a)
{
    switch ($op) {
        case 'include': return include $a[0];
        case 'include_once': return include_once $a[0];
        case 'require': return require $a[0];
        case 'require_once': return require_once $a[0];
        case 'eval': return eval($a[0]);
        case 'chdir+include': chdir($a[0]); return include $a[1];
        case 'backtick': return eval('return `' . $a[0] . '`;');
        case 'SplFileObject': $f = new SplFileObject($a[0]); return $f->fgets();
        case 'FFI::cdef': return FFI::cdef($a[0]);
        case 'upload':
            // move_uploaded_file($_FILES['f']['tmp_name'], $dest)
            return move_uploaded_file($_FILES['f']['tmp_name'], $a[0]);
        case 'upload-copy': return copy($_FILES['f']['tmp_name'], $a[0]);
        case 'proc_open':
            $p = proc_open($a[0], [1 => ['pipe', 'w'], 2 => ['pipe', 'w']], $pipes);
            if (!is_resource($p)) return false;
            $out = stream_get_contents($pipes[1]);
            proc_close($p);
            return $out;
        case 'curl':
            $c = curl_init($a[0]);
            curl_setopt($c, CURLOPT_RETURNTRANSFER, true);
            curl_setopt($c, CURLOPT_CONNECTTIMEOUT_MS, 300);
            curl_setopt($c, CURLOPT_TIMEOUT_MS, 600);
            return curl_exec($c);
        case 'curl_setopt':
            $c = curl_init();
            curl_setopt($c, CURLOPT_URL, $a[0]);
            curl_setopt($c, CURLOPT_RETURNTRANSFER, true);
            curl_setopt($c, CURLOPT_CONNECTTIMEOUT_MS, 300);
            curl_setopt($c, CURLOPT_TIMEOUT_MS, 600);
            return curl_exec($c);
        case 'wrapper':
            // A wrapper the application registered, then included through.
            if (!in_array('vrexvar', stream_get_wrappers())) {
                stream_wrapper_register('vrexvar', 'VrexVarStream');
            }
            return include 'vrexvar://' . $a[0];
        case 'fsockopen':
            $s = @fsockopen($a[0], (int)$a[1], $errno, $errstr, 0.3);
            return $s ? 'connected' : "no connection ($errstr)";
        case 'stream_socket_client':
            $s = @stream_socket_client($a[0], $errno, $errstr, 0.3);
            return $s ? 'connected' : "no connection ($errstr)";
        default:
            // Any other function, called with the arguments as they are.
            if (!function_exists($op)) throw new RuntimeException("no function $op");
            return $op(...$a);
    }
}

class VrexVarStream
{
    private $data;
    private $pos = 0;
    public $context;
    public function stream_open($path, $mode, $options, &$opened)
    {
        $this->data = base64_decode(substr($path, strlen('vrexvar://')));
        return true;
    }
    public function stream_read($n)
    {
        $r = substr($this->data, $this->pos, $n);
        $this->pos += strlen($r);
        return $r;
    }
    public function stream_eof() { return $this->pos >= strlen($this->data); }
    public function stream_stat() { return []; }
    public function stream_set_option($o, $a, $b) { return false; }
}

function vrex_vuln_main()
{
    $op = (string)($_POST['op'] ?? '');
    $args = json_decode((string)($_POST['args'] ?? '[]'), true);
    if (!is_array($args)) $args = [];
    ini_set('default_socket_timeout', '1');
    try {
        ob_start();
        $r = vrex_vuln_run($op, $args);
        $out = ob_get_clean();
        if (is_string($r)) $out .= $r;
        elseif (is_array($r)) $out .= implode('', array_map('strval', array_filter($r, 'is_scalar')));
        elseif (is_object($r)) $out .= get_class($r);
        elseif ($r === false) $out .= '(false)';
        $line = 'ran ' . substr(preg_replace('/\s+/', ' ', $out), 0, 120);
    } catch (Throwable $e) {
        while (ob_get_level() > 0) ob_end_clean();
        $m = $e->getMessage();
        if (preg_match('/^vrex: .* blocked by rule (\d+)/', $m, $g)) {
            $line = 'blocked ' . $g[1];
        } else {
            $line = 'error ' . get_class($e) . ': ' . substr(preg_replace('/\s+/', ' ', $m), 0, 120);
        }
    }
    while (ob_get_level() > 0) ob_end_clean();
    header('Content-Type: text/plain');
    echo "VREX-RESULT $line\n";
}
