<?php
// The PHP peer's storage: SQLite in WAL mode, one persistent connection per php-fpm
// worker, the database file named by the web server (fastcgi_param ROVER_PEER_DB), as are
// the wire format's queries, codes and answers (ROVER_STATUS_QUERY, ...).
declare(strict_types=1);

function rover_db(): PDO {
    static $db = null;
    if ($db === null) {
        $db = new PDO('sqlite:' . $_SERVER['ROVER_PEER_DB'], null, null, [
            PDO::ATTR_PERSISTENT => true,
            PDO::ATTR_ERRMODE => PDO::ERRMODE_EXCEPTION,
        ]);
        $db->exec('PRAGMA busy_timeout = 5000');
        $db->exec('PRAGMA synchronous = NORMAL');
    }
    return $db;
}

// The query parameter `key` as an integer within [min, max], or a 400 answer and exit.
function rover_int_param(string $key, int $min, int $max): int {
    $text = $_GET[$key] ?? null;
    $value = is_string($text) && preg_match('/^-?[0-9]{1,19}$/', $text) === 1
        ? filter_var($text, FILTER_VALIDATE_INT, ['options' => ['min_range' => $min, 'max_range' => $max]])
        : false;
    if ($value === false) {
        http_response_code(400);
        header('Content-Type: text/plain');
        echo "bad $key: want an integer from $min to $max\n";
        exit;
    }
    return $value;
}

function rover_store_report(string $kind, int $value): void {
    $insert = rover_db()->prepare('INSERT INTO reports (kind, value, at, peer) VALUES (?, ?, ?, ?)');
    $insert->execute([$kind, $value, (int) floor(microtime(true) * 1000), $_SERVER['REMOTE_ADDR'] ?? '']);
    header('Content-Type: text/plain');
    echo $_SERVER['ROVER_REPORT_ANSWER'];
}
